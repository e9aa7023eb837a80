"""The fixed question sets of the quality tests. Each question is asked once; its `rule` names a
grading rule of grading.py and what that rule expects."""

LAST_LINE = " Work it out, then put only the final answer on the last line."

INSTRUCTIONS = [
    {"id": "one_word", "rule": ("one_word", "paris"),
     "prompt": "What is the capital of France? Answer with one word only, no punctuation."},
    {"id": "three_bullets", "rule": ("bullet_lines", 3),
     "prompt": "Name three fruits that are red. Reply with a bulleted list of exactly three"
               " lines, one fruit per line, and nothing else."},
    {"id": "lowercase", "rule": ("all_lowercase", None),
     "prompt": "Describe the ocean in one sentence. Write only in lowercase letters: no capital"
               " letters anywhere in your reply."},
    {"id": "short_summary", "rule": ("word_count", (3, 14)),
     "prompt": "In fewer than 15 words, say why people water plants."},
    {"id": "ends_with_done", "rule": ("ends_with", "DONE"),
     "prompt": "Give one tip for sleeping better, then end your reply with the word DONE in"
               " capital letters."},
    {"id": "however", "rule": ("two_sentences_however", "However"),
     "prompt": "Write exactly two sentences about electric cars. The second sentence must start"
               " with the word \"However\"."},
    {"id": "sorted_list", "rule": ("sorted_items", ("apple", "kiwi", "mango", "pear")),
     "prompt": "Sort these words alphabetically: pear, apple, mango, kiwi. Reply with the four"
               " sorted words separated by commas, nothing else."},
]

JSON = [
    {"id": "person", "rule": ("json_equals", {"name": "Alice", "age": 30}),
     "prompt": "Return a JSON object with the key \"name\" set to \"Alice\" and the key \"age\""
               " set to the number 30. Reply with the JSON only."},
    {"id": "numbers", "rule": ("json_equals", [1, 2, 3, 4, 5]),
     "prompt": "Return a JSON array of the whole numbers from 1 to 5 in order. Reply with the"
               " JSON only."},
    {"id": "nested", "rule": ("json_equals", {"city": "Oslo", "tags": ["cold", "north"],
                                              "mayor": None}),
     "prompt": "Return a JSON object with \"city\" set to \"Oslo\", \"tags\" set to a list of"
               " the strings \"cold\" and \"north\" in that order, and \"mayor\" set to null."
               " Reply with the JSON only."},
    {"id": "flags", "rule": ("json_equals", {"ok": True, "count": 0, "items": []}),
     "prompt": "Return a JSON object with \"ok\" set to true, \"count\" set to 0 and \"items\""
               " set to an empty list. Reply with the JSON only."},
]

TOOLS = [
    {"type": "function", "function": {
        "name": "get_weather", "description": "Current weather for a city.",
        "parameters": {"type": "object", "properties": {
            "city": {"type": "string", "description": "City name"},
            "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}},
            "required": ["city"]}}},
    {"type": "function", "function": {
        "name": "convert_currency", "description": "Convert an amount between currencies.",
        "parameters": {"type": "object", "properties": {
            "amount": {"type": "number"},
            "from": {"type": "string", "description": "ISO 4217 code, such as USD"},
            "to": {"type": "string", "description": "ISO 4217 code, such as EUR"}},
            "required": ["amount", "from", "to"]}}},
    {"type": "function", "function": {
        "name": "create_event", "description": "Add an event to the user's calendar.",
        "parameters": {"type": "object", "properties": {
            "title": {"type": "string"},
            "date": {"type": "string", "description": "YYYY-MM-DD"},
            "time": {"type": "string", "description": "HH:MM, 24-hour clock"}},
            "required": ["title", "date"]}}},
]


def _call(name, **args):
    return {"name": name, "args": args}


TOOL_QUESTIONS = [
    {"id": "weather", "rule": ("tool_calls", {"calls": [_call("get_weather", city="paris")]}),
     "prompt": "What's the weather like in Paris right now?"},
    {"id": "weather_unit", "rule": ("tool_calls", {"calls": [
        _call("get_weather", city="tokyo", unit="fahrenheit")]}),
     "prompt": "What's the temperature in Tokyo? Give it to me in Fahrenheit."},
    {"id": "currency", "rule": ("tool_calls", {"calls": [
        _call("convert_currency", amount=100, **{"from": "usd", "to": "eur"})]}),
     "prompt": "How much is 100 US dollars in euros?"},
    {"id": "currency_yen", "rule": ("tool_calls", {"calls": [
        _call("convert_currency", amount=50, **{"from": "eur", "to": "jpy"})]}),
     "prompt": "Convert 50 euros to Japanese yen."},
    {"id": "event", "rule": ("tool_calls", {"calls": [
        _call("create_event", title="team sync", date="2026-03-14", time="10:00")]}),
     "prompt": "Put a meeting called Team sync in my calendar on 2026-03-14 at 10:00."},
    {"id": "two_cities", "rule": ("tool_calls", {"calls": [
        _call("get_weather", city="oslo"), _call("get_weather", city="rome")]}),
     "prompt": "Compare the weather in Oslo and in Rome right now."},
    {"id": "no_tool", "rule": ("tool_calls", {"calls": [], "answer": "4"}),
     "prompt": "What is 2 + 2? Answer directly; no tool is needed for this."},
]

REASONING = [
    {"id": "bags", "rule": ("last_number", 12),
     "prompt": "A baker has 60 rolls and packs them in bags of 5. How many bags does she fill?"
               + LAST_LINE},
    {"id": "multiply", "rule": ("last_number", 408), "prompt": "What is 17 × 24?" + LAST_LINE},
    {"id": "letters", "rule": ("last_number", 3),
     "prompt": "How many times does the letter r appear in the word \"strawberry\"?" + LAST_LINE},
    {"id": "discount", "rule": ("last_number", 50),
     "prompt": "After a 20% discount a shirt costs 40 euros. What was its price before the"
               " discount, in euros?" + LAST_LINE},
    {"id": "speed", "rule": ("last_number", 40),
     "prompt": "A car travels 120 km in 3 hours at a steady speed. What is its speed in km/h?"
               + LAST_LINE},
    {"id": "sequence", "rule": ("last_number", 16),
     "prompt": "What number comes next: 1, 2, 4, 8, ...?" + LAST_LINE},
    {"id": "prime", "rule": ("last_number", 29),
     "prompt": "What is the smallest prime number greater than 23?" + LAST_LINE},
    {"id": "arrival", "rule": ("last_line_has", "17:35"),
     "prompt": "A train leaves at 14:50 and the journey takes 2 hours and 45 minutes. At what"
               " time does it arrive? Give the time as HH:MM (24-hour clock)." + LAST_LINE},
    {"id": "tallest", "rule": ("last_line_is", "carol"),
     "prompt": "Alice is taller than Bob. Carol is taller than Alice. Who is the tallest?"
               " Put only the name on the last line."},
    {"id": "weekday", "rule": ("last_line_is", "friday"),
     "prompt": "Today is Tuesday. What day of the week will it be in 10 days? Put only the day"
               " on the last line."},
]

_OUTPUT = "What does this Python code print? Reply with the exact output only.\n\n```python\n%s\n```"

CODING = [
    {"id": "sum_range", "rule": ("printed_output", "10"), "prompt": _OUTPUT % "print(sum(range(5)))"},
    {"id": "reverse", "rule": ("printed_output", "cba"), "prompt": _OUTPUT % "print(\"abc\"[::-1])"},
    {"id": "length", "rule": ("printed_output", "6"),
     "prompt": _OUTPUT % "x = [1, 2, 3]\nprint(len(x) * 2)"},
    {"id": "join", "rule": ("printed_output", "a, b, c"),
     "prompt": _OUTPUT % "print(\", \".join(sorted([\"b\", \"c\", \"a\"])))"},
    {"id": "loop", "rule": ("printed_output", "0\n1\n2"),
     "prompt": _OUTPUT % "for i in range(3):\n    print(i)"},
    {"id": "divmod", "rule": ("printed_output", "3 1"), "prompt": _OUTPUT % "print(7 // 2, 7 % 2)"},
    {"id": "palindrome", "rule": ("python_function", ("is_palindrome", 1)),
     "prompt": "Write a Python function is_palindrome(text) that returns True when the text"
               " reads the same forwards and backwards, ignoring case. Reply with the code"
               " only."},
    {"id": "sql", "rule": ("sql_query",
                           r"select name from customers where country ?= ?'norway'"),
     "prompt": "Write an SQL query that selects the name column of every row of the table"
               " customers whose country is 'Norway'. Reply with the query only."},
]

# Test id → (questions, typical reply length in tokens for estimates, tools offered).
SETS = {
    "instructions": (INSTRUCTIONS, 250, None),
    "json": (JSON, 250, None),
    "tools": (TOOL_QUESTIONS, 250, TOOLS),
    "reasoning": (REASONING, 600, None),
    "coding": (CODING, 450, None),
}
