"""The suite's chat call: LM Studio's OpenAI-compatible /v1/chat/completions on the server of the
`lmstudio_url` setting, and the reading of its replies.

Models put their thinking in different places: `reasoning_content` (LM Studio's usual field),
`reasoning` (some models and versions) or think tags inside the content. All three end up in
`reasoning`; the answer is what is left.
"""

import json
import re
import socket
import time
import urllib.error
import urllib.request

MODEL = "lorvane-benchmark"
THINK_OPEN = "<think>"
THINK_CLOSE = "</think>"
# A reply body larger than this is not a chat answer; stop reading instead of filling memory.
MAX_REPLY_BYTES = 64 << 20
_BLOCK = re.compile(re.escape(THINK_OPEN) + r"(.*?)" + re.escape(THINK_CLOSE), re.S)


class ChatError(RuntimeError):
    """The chat call failed; the message is meant for the user."""


class ChatTimeout(ChatError):
    """No whole reply arrived within the time limit."""


def endpoint(url):
    text = url.strip() if isinstance(url, str) and url.strip() else "http://127.0.0.1:1234"
    if "://" not in text:
        text = "http://" + text
    return text.rstrip("/") + "/v1/chat/completions"


def _text(content):
    """The text of a message's content: a string, or a list of parts with `text`."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        return "".join(p.get("text") for p in content
                       if isinstance(p, dict) and isinstance(p.get("text"), str))
    return ""


def split_thinking(content):
    """(answer, thinking) of a content text: think blocks are cut out of the answer, and an
    opening tag that is never closed moves the rest of the text to the thinking."""
    thoughts = []

    def cut(match):
        thoughts.append(match.group(1).strip())
        return ""
    answer = _BLOCK.sub(cut, content)
    at = answer.find(THINK_OPEN)
    if at >= 0:
        thoughts.append(answer[at + len(THINK_OPEN):].strip())
        answer = answer[:at]
    return answer.strip(), "\n\n".join(t for t in thoughts if t)


def _arguments(value):
    """Decoded tool-call arguments: None when they are not JSON (or not an object)."""
    if isinstance(value, dict):
        return value
    if not isinstance(value, str):
        return None
    try:
        decoded = json.loads(value)
    except ValueError:
        return None
    return decoded if isinstance(decoded, dict) else None


def read_reply(body, seconds):
    """{answer, reasoning, calls: [{name, args}], seconds, finish_reason, tokens} of a decoded
    chat completion. Raises ChatError when the body is LM Studio's error or has no choice."""
    if not isinstance(body, dict):
        raise ChatError("LM Studio sent a reply that is not a JSON object.")
    choices = body.get("choices")
    if not isinstance(choices, list) or not choices or not isinstance(choices[0], dict):
        error = body.get("error")
        if isinstance(error, dict):
            error = error.get("message")
        raise ChatError(str(error) if error else "LM Studio's reply held no answer.")
    choice = choices[0]
    message = choice.get("message") if isinstance(choice.get("message"), dict) else {}
    answer, thinking = split_thinking(_text(message.get("content")))
    reasoning = [r.strip() for r in (message.get("reasoning_content"), message.get("reasoning"))
                 if isinstance(r, str) and r.strip()]
    if thinking:
        reasoning.append(thinking)
    calls = []
    for call in message.get("tool_calls") or []:
        function = call.get("function") if isinstance(call, dict) else None
        if not isinstance(function, dict):
            continue
        name = function.get("name")
        calls.append({"name": name if isinstance(name, str) else "",
                      "args": _arguments(function.get("arguments"))})
    usage = body.get("usage") if isinstance(body.get("usage"), dict) else {}
    tokens = usage.get("completion_tokens")
    finish = choice.get("finish_reason")
    return {"answer": answer, "reasoning": "\n\n".join(reasoning), "calls": calls,
            "seconds": seconds, "finish_reason": finish if isinstance(finish, str) else None,
            "tokens": tokens if isinstance(tokens, int) and not isinstance(tokens, bool) else None}


def chat(url, content, max_tokens, time_limit, temperature=0.0, tools=None):
    """Sends one user message to the benchmark instance and reads the reply (read_reply).
    Raises ChatTimeout past `time_limit` seconds, ChatError on any other failure."""
    request = {"model": MODEL, "messages": [{"role": "user", "content": content}],
               "max_tokens": max_tokens, "temperature": temperature, "stream": False}
    if tools:
        request["tools"] = tools
    data = json.dumps(request).encode("utf-8")
    req = urllib.request.Request(endpoint(url), data=data, method="POST",
                                 headers={"Content-Type": "application/json"})
    started = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=time_limit) as reply:
            raw = reply.read(MAX_REPLY_BYTES + 1)
    except urllib.error.HTTPError as e:
        raw = e.read(MAX_REPLY_BYTES + 1)
        try:
            body = json.loads(raw)
        except ValueError:
            raise ChatError("LM Studio answered the chat request with HTTP %d." % e.code)
        return read_reply(body, time.monotonic() - started)
    except (socket.timeout, TimeoutError):
        raise ChatTimeout("No reply within %d s." % round(time_limit))
    except urllib.error.URLError as e:
        if isinstance(e.reason, (socket.timeout, TimeoutError)):
            raise ChatTimeout("No reply within %d s." % round(time_limit))
        raise ChatError("Couldn't reach LM Studio's server: %s" % e.reason)
    except OSError as e:
        raise ChatError("The chat request to LM Studio failed: %s" % e)
    seconds = time.monotonic() - started
    if len(raw) > MAX_REPLY_BYTES:
        raise ChatError("LM Studio's chat reply was larger than %d MiB." % (MAX_REPLY_BYTES >> 20))
    try:
        body = json.loads(raw)
    except ValueError as e:
        raise ChatError("LM Studio's chat reply is not JSON: %s" % e)
    return read_reply(body, seconds)
