"""Every call into LM Studio's Python SDK, so that the stand-in server and LM Studio itself are
interchangeable and the rest of the worker never sees an SDK type.

SDK failures come out as SDKError, a RuntimeError whose message is the SDK's own text.
"""

import urllib.parse

REQUIREMENT = "lmstudio>=1.5,<2"
DEFAULT_PORT = 1234

try:
    import lmstudio as _lms
except Exception:  # reported by /api/sdk; sdk_worker refuses to start without it anyway
    _lms = None


class SDKError(RuntimeError):
    """An SDK call failed; the message is the SDK's."""


def installed():
    return _lms is not None


def version():
    return getattr(_lms, "__version__", None) or "unknown"


def api_host(url):
    """"host:port" of the `lmstudio_url` setting (port 1234 when it names none)."""
    text = url if isinstance(url, str) and url.strip() else "http://127.0.0.1:1234"
    text = text.strip()
    if "://" not in text:
        text = "http://" + text
    parts = urllib.parse.urlsplit(text)
    host = parts.hostname or "127.0.0.1"
    try:
        port = parts.port or DEFAULT_PORT
    except ValueError:
        port = DEFAULT_PORT
    if ":" in host:
        host = "[%s]" % host
    return "%s:%d" % (host, port)


def _sdk_error(e):
    text = str(e).strip() or type(e).__name__
    return SDKError(text)


class Session:
    """One SDK client for the host of `url`, closed on leaving the `with` block."""

    def __init__(self, url):
        self.host = api_host(url)
        self.client = None

    def __enter__(self):
        if _lms is None:
            raise SDKError("The LM Studio SDK isn't installed.")
        try:
            self.client = _lms.Client(self.host)
            self.client.__enter__()
        except Exception as e:
            self._close()
            raise _sdk_error(e)
        return self

    def __exit__(self, *exc):
        self._close()
        return False

    def _close(self):
        client, self.client = self.client, None
        if client is not None:
            try:
                client.close()
            except Exception:
                pass

    def load(self, name, identifier, ttl, config):
        """Loads a new instance of `name` (a model key or file name); gives its handle."""
        try:
            return self.client.llm.load_new_instance(name, identifier, ttl=ttl,
                                                     config=config or None)
        except Exception as e:
            raise _sdk_error(e)

    def model(self, identifier):
        """The handle of an instance already loaded under `identifier`."""
        try:
            return self.client.llm.model(identifier)
        except Exception as e:
            raise _sdk_error(e)

    def respond(self, handle, prompt, max_tokens, temperature):
        """Statistics of one reply: {time_to_first_token_s, tokens_per_second, prompt_tokens,
        predicted_tokens, stop_reason, draft_tokens, accepted_draft_tokens}."""
        try:
            result = handle.respond(prompt, config={"maxTokens": max_tokens,
                                                    "temperature": temperature})
        except Exception as e:
            raise _sdk_error(e)
        stats = result.stats
        return {
            "time_to_first_token_s": stats.time_to_first_token_sec,
            "tokens_per_second": stats.tokens_per_second,
            "prompt_tokens": stats.prompt_tokens_count,
            "predicted_tokens": stats.predicted_tokens_count,
            "stop_reason": stats.stop_reason,
            "draft_tokens": stats.total_draft_tokens_count,
            "accepted_draft_tokens": stats.accepted_draft_tokens_count,
        }

    def context_length(self, handle):
        try:
            return handle.get_info().context_length
        except Exception as e:
            raise _sdk_error(e)

    def unload(self, handle):
        try:
            handle.unload()
        except Exception as e:
            raise _sdk_error(e)
