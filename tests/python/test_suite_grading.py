"""Grading of the question sets and of recall: every question with one answer that passes and
one that fails, and the notes for replies without an answer."""

import pytest

from lorvane.worker import grading, questions


def reply(answer="", calls=None, reasoning=""):
    return {"answer": answer, "reasoning": reasoning, "calls": calls or []}


def call(name, **args):
    return {"name": name, "args": args}


# question id → (an answer that passes, one that fails)
ANSWERS = {
    # instructions
    "one_word": ("Paris.", "The capital is Paris."),
    "three_bullets": ("- apple\n- cherry\n- strawberry", "Red fruits:\n- apple\n- cherry"),
    "lowercase": ("the ocean is vast, deep and restless.", "The ocean is vast."),
    "short_summary": ("Plants need water to move nutrients and stay alive.", "Water."),
    "ends_with_done": ("Go to bed at the same time every night. DONE",
                       "DONE: go to bed at the same time every night."),
    "however": ("Electric cars are quiet and cheap to run. However, charging takes time.",
                "Electric cars are quiet. They are also cheap to run."),
    "sorted_list": ("apple, kiwi, mango, pear", "pear, apple, mango, kiwi"),
    # json: fences are removed; the value must be exact, types included
    "person": ('```json\n{"name": "Alice", "age": 30}\n```', '{"name": "Alice", "age": "30"}'),
    "numbers": ("[1, 2, 3, 4, 5]", "[1, 2, 3, 4]"),
    "nested": ('{"city": "Oslo", "tags": ["cold", "north"], "mayor": null}',
               '{"city": "Oslo", "tags": ["north", "cold"], "mayor": null}'),
    "flags": ('{"ok": true, "count": 0, "items": []}', '{"ok": 1, "count": 0, "items": []}'),
    # tools: judged by the calls
    "weather": ([call("get_weather", city="Paris, France")], [call("get_weather", city="London")]),
    "weather_unit": ([call("get_weather", city="Tokyo", unit="fahrenheit")],
                     [call("get_weather", city="Tokyo")]),
    "currency": ([call("convert_currency", amount=100, **{"from": "USD", "to": "EUR"})],
                 [{"name": "convert_currency", "args": None}]),  # arguments that were not JSON
    "currency_yen": ([call("convert_currency", amount="50", **{"from": "EUR", "to": "JPY"})],
                     [call("convert_currency", amount=50, **{"from": "JPY", "to": "EUR"})]),
    "event": ([call("create_event", title="Team sync", date="2026-03-14", time="10:00")],
              [call("create_event", title="Team sync", date="2026-04-14", time="10:00")]),
    "two_cities": ([call("get_weather", city="Rome"), call("get_weather", city="Oslo")],
                   [call("get_weather", city="Oslo"), call("get_weather", city="Oslo")]),
    "no_tool": ("2 + 2 = 4", [call("get_weather", city="Paris")]),
    # reasoning: the last line holds the answer
    "bags": ("60 / 5 = 12\n12", "60 rolls make 12 bags.\n13"),
    "multiply": ("17 × 24 = 408\n**408**", "17 × 24 is about 408\n418"),
    "letters": ("s-t-r-a-w-b-e-r-r-y\n3", "3 letters are vowels\n2"),
    "discount": ("40 / 0.8 = 50\n50 euros", "48"),
    "speed": ("120 / 3\n40 km/h", "120 km in 3 hours\n30"),
    "sequence": ("Each term doubles.\n16", "15"),
    "prime": ("Answer: 29", "27"),
    "arrival": ("It arrives at 17:35.", "17:25"),
    "tallest": ("Carol is taller than Alice.\n**Carol**",
                "Carol is taller than Alice, who is taller than Bob, so Carol is the tallest."),
    "weekday": ("Tuesday + 7 is Tuesday, + 3 more.\nFriday", "Thursday"),
    # coding: outputs are exact, code is parsed only
    "sum_range": ("10", "The code prints 10."),
    "reverse": ("```\ncba\n```", "abc"),
    "length": ("6", "3"),
    "join": ("a, b, c", "a,b,c"),
    "loop": ("0\n1\n2", "0 1 2"),
    "divmod": ("3 1", "3.5 1"),
    "palindrome": ("```python\ndef is_palindrome(text):\n    t = text.lower()\n"
                   "    return t == t[::-1]\n```",
                   "def is_palindrome(text, strict):\n    return text == text[::-1]\n"),
    "sql": ("```sql\nSELECT name\nFROM customers\nWHERE country = 'Norway';\n```",
            "SELECT * FROM customers WHERE country = 'Norway';"),
}

ALL_QUESTIONS = [(test, q) for test, (items, _, _) in questions.SETS.items() for q in items]


def as_reply(value):
    return reply(calls=value) if isinstance(value, list) else reply(value)


def test_the_sets_have_the_sizes_of_the_catalogue_and_every_question_a_known_rule():
    assert {t: len(items) for t, (items, _, _) in questions.SETS.items()} == {
        "instructions": 7, "json": 4, "tools": 7, "reasoning": 10, "coding": 8}
    ids = [q["id"] for _, q in ALL_QUESTIONS]
    assert sorted(ids) == sorted(ANSWERS), "every question has a passing and a failing answer here"
    for _, q in ALL_QUESTIONS:
        assert q["rule"][0] == "tool_calls" or q["rule"][0] in grading.ANSWER_RULES


@pytest.mark.parametrize("test, question", ALL_QUESTIONS, ids=[q["id"] for _, q in ALL_QUESTIONS])
def test_each_question_passes_its_good_answer_and_fails_its_bad_one(test, question):
    good, bad = ANSWERS[question["id"]]
    assert grading.grade(question, as_reply(good)) == (True, "")
    assert grading.grade(question, as_reply(bad))[0] is False


@pytest.mark.parametrize("rule, answer, expected, passed", [
    ("last_number", "1,000 apples\n1,000", 1000, True),
    ("last_number", "12.0", 12, True),
    ("last_number", "no number at all", 12, False),
    ("last_line_is", "Final answer: Friday.", "friday", True),
    ("json_equals", "```\n[1, 2]\n```", [1, 2], True),
    ("json_equals", "[1, 2] is the answer", [1, 2], False),
    ("json_equals", "[1.0, 2.0]", [1, 2], True),
    ("python_function", "```python\ndef is_palindrome(text:\n```", ("is_palindrome", 1), False),
    ("python_function", "def is_palindrome(*text): pass", ("is_palindrome", 1), False),
    # Python 3.11's parser runs out of memory on a long run of plain words: a wrong answer.
    ("python_function", " ".join(["filler"] * 2048), ("is_palindrome", 1), False),
    ("sql_query", "select name from customers where country='norway'",
     r"select name from customers where country ?= ?'norway'", True),
    ("bullet_lines", "1. one\n2. two\n3. three", 3, True),
    ("ends_with", "Sleep well. **DONE**", "DONE", True),
    ("ends_with", "Sleep well. done", "DONE", False),
    ("all_lowercase", "1234", None, False),
])
def test_rule_edges(rule, answer, expected, passed):
    assert grading.ANSWER_RULES[rule](answer, expected) is passed


def test_a_reply_without_answer_or_call_fails_with_its_note():
    q = questions.INSTRUCTIONS[0]
    assert grading.grade(q, reply(reasoning="The capital of France is")) == (
        False, "No answer: it ran out of tokens while thinking.")
    assert grading.grade(q, reply()) == (False, "Empty reply.")
    tool_q = questions.TOOL_QUESTIONS[-1]  # the one that needs an answer and no call
    assert grading.grade(tool_q, reply()) == (False, "Empty reply.")


@pytest.mark.parametrize("answer, reasoning, found, by_color, note", [
    ("red=4821, green=1937, blue=7710", "", 3, (True, True, True), ""),
    ("red=4821, green=1000, blue=7710", "", 2, (True, False, True), ""),
    # no answer: the codes in the reasoning count, with the note
    ("", "I saw red 4821 and blue 7710", 2, (True, False, True),
     "No answer: it ran out of tokens while thinking."),
    # an answer wins over the reasoning
    ("I could not find them.", "red 4821 green 1937 blue 7710", 0, (False, False, False), ""),
    ("", "", 0, (False, False, False), "Empty reply."),
])
def test_recall_grading(answer, reasoning, found, by_color, note):
    codes = {"red": "4821", "green": "1937", "blue": "7710"}
    out = grading.grade_recall(codes, reply(answer, reasoning=reasoning))
    assert out == {"found": found, "of": 3, "by_color": dict(zip(codes, by_color)), "note": note}
