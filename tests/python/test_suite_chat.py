"""The suite's chat call: how replies are read (answer, reasoning in its three places, tool calls
whose arguments may not be JSON) and how the call fails."""

import http.server
import json
import re
import threading
import time

import pytest

from lorvane.worker import chat


def completion(message, finish="stop", tokens=7):
    return {"id": "chatcmpl-1", "object": "chat.completion", "model": "lorvane-benchmark",
            "choices": [{"index": 0, "finish_reason": finish, "message": message}],
            "usage": {"prompt_tokens": 20, "completion_tokens": tokens, "total_tokens": 20 + tokens}}


def fn(name, arguments):
    return {"id": "1", "type": "function", "function": {"name": name, "arguments": arguments}}


@pytest.mark.parametrize("message, answer, reasoning, calls", [
    ({"role": "assistant", "content": " Paris \n"}, "Paris", "", []),
    ({"content": "Paris", "reasoning_content": "France's capital."}, "Paris", "France's capital.", []),
    ({"content": "Paris", "reasoning": "gpt-oss puts it here"}, "Paris", "gpt-oss puts it here", []),
    ({"content": "<think>\nhmm, France\n</think>\n\nParis"}, "Paris", "hmm, France", []),
    ({"content": "<think>a</think>Par<think>b</think>is"}, "Paris", "a\n\nb", []),
    # ran out of tokens inside the think block: nothing is an answer
    ({"content": "<think>The capital of France is"}, "", "The capital of France is", []),
    ({"content": "Answer: <think>wait"}, "Answer:", "wait", []),
    ({"content": [{"type": "text", "text": "Par"}, {"type": "text", "text": "is"}]}, "Paris", "", []),
    ({"content": None, "tool_calls": [fn("get_weather", '{"city": "Paris"}')]},
     "", "", [{"name": "get_weather", "args": {"city": "Paris"}}]),
    ({"content": "", "tool_calls": [fn("get_weather", '{city: Paris'),
                                    fn("create_event", {"title": "x"}),
                                    fn("convert_currency", "[1, 2]")]},
     "", "", [{"name": "get_weather", "args": None}, {"name": "create_event", "args": {"title": "x"}},
              {"name": "convert_currency", "args": None}]),
    ({"content": "ok", "tool_calls": []}, "ok", "", []),
])
def test_reading_a_reply(message, answer, reasoning, calls):
    out = chat.read_reply(completion(message), 1.5)
    assert (out["answer"], out["reasoning"], out["calls"]) == (answer, reasoning, calls)
    assert (out["seconds"], out["finish_reason"], out["tokens"]) == (1.5, "stop", 7)


@pytest.mark.parametrize("body, message", [
    ({"error": "Unexpected endpoint or method. (POST /v1/chat/completions)"},
     "Unexpected endpoint or method. (POST /v1/chat/completions)"),
    ({"error": {"message": 'Model "x" not found. Please specify a valid model.'}},
     'Model "x" not found. Please specify a valid model.'),
    ({"choices": []}, "LM Studio's reply held no answer."),
    ([1, 2], "LM Studio sent a reply that is not a JSON object."),
])
def test_replies_without_a_choice_are_errors(body, message):
    with pytest.raises(chat.ChatError, match="^%s$" % re.escape(message)):
        chat.read_reply(body, 0.1)


class Scripted(http.server.BaseHTTPRequestHandler):
    """Answers each POST with the server's next (delay, status, body); records the requests."""

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.server.requests.append((self.path, json.loads(self.rfile.read(
            int(self.headers["Content-Length"])))))
        delay, status, body = self.server.script.pop(0)
        time.sleep(delay)
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            pass


@pytest.fixture
def server():
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Scripted)
    srv.daemon_threads = True
    srv.requests, srv.script = [], []
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield srv
    srv.shutdown()
    srv.server_close()


def test_the_request_names_the_benchmark_instance_and_sends_the_tools(server):
    server.script.append((0, 200, completion({"content": "Paris"}, finish="length", tokens=2048)))
    url = "127.0.0.1:%d/" % server.server_address[1]  # no scheme, trailing slash: as users type it
    out = chat.chat(url, "Capital of France?", 2048, 30, tools=[{"type": "function"}])
    assert out["answer"] == "Paris" and out["finish_reason"] == "length" and out["tokens"] == 2048
    [(path, body)] = server.requests
    assert path == "/v1/chat/completions"
    assert body == {"model": "lorvane-benchmark", "stream": False, "max_tokens": 2048,
                    "temperature": 0.0, "tools": [{"type": "function"}],
                    "messages": [{"role": "user", "content": "Capital of France?"}]}


def test_http_errors_carry_lm_studio_s_message_and_slow_replies_time_out(server):
    url = "http://127.0.0.1:%d" % server.server_address[1]
    server.script += [
        (0, 404, {"error": {"message": 'Model "lorvane-benchmark" not found.', "code": "x"}}),
        (0, 500, b"<html>oops</html>"),
        (0, 200, b"not json"),
        (2, 200, completion({"content": "late"})),
    ]
    with pytest.raises(chat.ChatError, match='^Model "lorvane-benchmark" not found.$'):
        chat.chat(url, "q", 10, 30)
    with pytest.raises(chat.ChatError, match="HTTP 500"):
        chat.chat(url, "q", 10, 30)
    with pytest.raises(chat.ChatError, match="not JSON"):
        chat.chat(url, "q", 10, 30)
    started = time.monotonic()
    with pytest.raises(chat.ChatTimeout, match=r"^No reply within 1 s\.$"):
        chat.chat(url, "q", 10, 0.6)
    assert time.monotonic() - started < 1.8


def test_an_unreachable_server_is_a_plain_error():
    srv = http.server.HTTPServer(("127.0.0.1", 0), Scripted)
    port = srv.server_address[1]
    srv.server_close()
    with pytest.raises(chat.ChatError, match="^Couldn't reach LM Studio's server: "):
        chat.chat("http://127.0.0.1:%d" % port, "q", 10, 5)
