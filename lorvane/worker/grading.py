"""Fixed grading rules for the question sets and the recall test.

A rule takes the reply (chat.read_reply's dict) and the question's expectation and says whether
the answer passes. Code in answers is only parsed, never run.
"""

import ast
import json
import re

NO_ANSWER_THINKING = "No answer: it ran out of tokens while thinking."
EMPTY_REPLY = "Empty reply."
BULLET = re.compile(r"^\s*(?:[-*•+]|\d+[.)])\s+\S")
_FENCE = re.compile(r"^\s*```[^\n]*\n(.*?)\n?```\s*$", re.S)
_FENCED_BLOCK = re.compile(r"```[^\n]*\n(.*?)```", re.S)
_NUMBER = re.compile(r"-?\d+(?:\.\d+)?")
_EDGE_PUNCTUATION = " \t\r\n.,;:!?*_`\"'()[]"


def without_fences(text):
    """The text inside one surrounding ``` fence (any language tag), else the text stripped."""
    m = _FENCE.match(text)
    return (m.group(1) if m else text).strip()


def code_of(text):
    """The first fenced block of an answer, else the whole answer."""
    m = _FENCED_BLOCK.search(text)
    return (m.group(1) if m else text).strip()


def last_line(text):
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else ""


def bare(text):
    """Lower-case text without surrounding punctuation or markdown emphasis."""
    return text.strip(_EDGE_PUNCTUATION).lower()


def _sentences(text):
    return [s for s in re.split(r"(?<=[.!?])\s+", text.strip()) if s.strip()]


# --- rules over the answer text --------------------------------------------------------------

def one_word(answer, expected):
    words = answer.split()
    return len(words) == 1 and bare(words[0]) == expected


def bullet_lines(answer, count):
    return sum(1 for line in answer.splitlines() if BULLET.match(line)) == count


def all_lowercase(answer, _):
    return any(c.isalpha() for c in answer) and answer == answer.lower()


def word_count(answer, bounds):
    low, high = bounds
    return low <= len(answer.split()) <= high


def ends_with(answer, word):
    return answer.rstrip(_EDGE_PUNCTUATION.replace("_", "")).endswith(word)


def two_sentences_however(answer, word):
    parts = _sentences(answer)
    return len(parts) == 2 and parts[1].lstrip("*_ ").startswith(word)


def sorted_items(answer, expected):
    items = [bare(item) for item in bare(answer).split(",")]
    return items == list(expected) and items == sorted(items)


def last_number(answer, expected):
    numbers = _NUMBER.findall(last_line(answer).replace(",", ""))
    return bool(numbers) and float(numbers[-1]) == float(expected)


def last_line_has(answer, expected):
    return expected in last_line(answer)


def last_line_is(answer, expected):
    line = bare(last_line(answer))
    # "Answer: Carol" and "**Friday**" count; a sentence around the word does not.
    line = re.sub(r"^(?:final answer|answer)\s*[:\-]\s*", "", line)
    return bare(line) == expected


def json_equals(answer, expected):
    try:
        value = json.loads(without_fences(answer))
    except ValueError:
        return False
    return value == expected and _same_types(value, expected)


def _same_types(a, b):
    # json's == treats 1 and 1.0 and True and 1 alike; the expected value is exact.
    if isinstance(b, bool) or b is None:
        return a is b
    if isinstance(b, dict):
        return isinstance(a, dict) and all(_same_types(a[k], v) for k, v in b.items())
    if isinstance(b, list):
        return isinstance(a, list) and all(_same_types(x, y) for x, y in zip(a, b))
    return type(a) is type(b) or isinstance(a, (int, float)) and isinstance(b, (int, float)) \
        and not isinstance(a, bool)


def printed_output(answer, expected):
    return without_fences(answer).strip() == expected


def python_function(answer, expected):
    name, arity = expected
    try:
        tree = ast.parse(code_of(answer))
    # A long reply that is not code can exhaust the parser (MemoryError, RecursionError on
    # Python 3.11): that is a wrong answer, not a failed test.
    except (SyntaxError, ValueError, MemoryError, RecursionError):
        return False
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef) and node.name == name:
            args = node.args
            return len(args.posonlyargs) + len(args.args) == arity and not args.vararg
    return False


def sql_query(answer, pattern):
    text = " ".join(code_of(answer).lower().split()).rstrip("; ")
    return re.fullmatch(pattern, text) is not None


# --- tool calls ------------------------------------------------------------------------------

def _matches(actual, expected):
    if isinstance(expected, str):
        return isinstance(actual, str) and expected.lower() in actual.lower()
    if isinstance(expected, (int, float)):
        try:
            return float(actual) == float(expected)
        except (TypeError, ValueError):
            return False
    return actual == expected


def _call_matches(call, want):
    args = call.get("args")
    return call.get("name") == want["name"] and isinstance(args, dict) and all(
        _matches(args.get(k), v) for k, v in want.get("args", {}).items())


def tool_calls(reply, expected):
    """The calls made match the expected ones one to one, in any order; with none expected the
    answer must hold `answer` instead."""
    calls = reply.get("calls") or []
    wanted = expected.get("calls") or []
    if not wanted:
        return not calls and expected.get("answer", "") in reply.get("answer", "") \
            and bool(reply.get("answer"))
    if len(calls) != len(wanted):
        return False
    left = list(calls)
    for want in wanted:
        hit = next((c for c in left if _call_matches(c, want)), None)
        if hit is None:
            return False
        left.remove(hit)
    return True


ANSWER_RULES = {
    "one_word": one_word, "bullet_lines": bullet_lines, "all_lowercase": all_lowercase,
    "word_count": word_count, "ends_with": ends_with,
    "two_sentences_however": two_sentences_however, "sorted_items": sorted_items,
    "last_number": last_number, "last_line_has": last_line_has, "last_line_is": last_line_is,
    "json_equals": json_equals, "printed_output": printed_output,
    "python_function": python_function, "sql_query": sql_query,
}


def grade(question, reply):
    """(passed, note) of one reply to one question."""
    rule, expected = question["rule"]
    answer = reply.get("answer") or ""
    if not answer and not reply.get("calls"):
        return False, NO_ANSWER_THINKING if reply.get("reasoning") else EMPTY_REPLY
    if rule == "tool_calls":
        return tool_calls(reply, expected), ""
    return bool(answer) and ANSWER_RULES[rule](answer, expected), ""


def grade_recall(codes, reply):
    """{found, of, by_color, note} of a recall reply: which codes appear in the answer, or in
    the reasoning when there is no answer. `codes`: {colour: code text}."""
    answer = reply.get("answer") or ""
    text = answer or reply.get("reasoning") or ""
    by_color = {colour: code in text for colour, code in codes.items()}
    note = ""
    if not answer:
        note = NO_ANSWER_THINKING if reply.get("reasoning") else EMPTY_REPLY
    return {"found": sum(by_color.values()), "of": len(codes), "by_color": by_color,
            "note": note}
