"""LM Studio's per-model config text as the worker reads and switches it.

The desktop owns proposals and writes sorted documents; the worker only ever sets one load field
of a live file for a test (keeping every other key in its place) and reads the facts of a text
for before/after results.
"""

import json
import math

CONTEXT_KEY = "llm.load.contextLength"
DRAFT_MTP_KEY = "llm.load.speculativeDecoding.draftMtp"
GGUF_K_CACHE_KEY = "llm.load.llama.kCacheQuantizationType"
GGUF_V_CACHE_KEY = "llm.load.llama.vCacheQuantizationType"
MLX_CACHE_KEY = "llm.load.mlx.kvCacheQuantization"

EIGHT_BIT_FACTOR = 34 / 64


def new_document():
    """The document of a model that has no config file yet, keys in LM Studio's order."""
    return {"preset": "", "operation": {"fields": []}, "load": {"fields": []}}


def field(doc, section, key):
    """The `value` of the first field object with `key` in `section`, else None."""
    part = doc.get(section) if isinstance(doc, dict) else None
    fields = part.get("fields") if isinstance(part, dict) else None
    if not isinstance(fields, list):
        return None
    for item in fields:
        if isinstance(item, dict) and item.get("key") == key:
            return item.get("value")
    return None


def with_load_field(text, key, value):
    """`text` (None for a missing file) with the load field `key` set to `value`, everything else
    in its place. Raises ValueError when the text is not JSON or its load section or field list
    is not of the right type, so a live file is never overwritten with a guess."""
    if text is None:
        doc = new_document()
    else:
        try:
            doc = json.loads(text)
        except ValueError as e:
            raise ValueError("The live settings file is not valid JSON: %s" % e)
        if not isinstance(doc, dict):
            raise ValueError("The live settings file is not a JSON object.")
    load = doc.get("load")
    if load is None:
        load = doc["load"] = {}
    if not isinstance(load, dict):
        raise ValueError("invalid config section")
    fields = load.get("fields")
    if fields is None:
        fields = load["fields"] = []
    if not isinstance(fields, list):
        raise ValueError("invalid fields")
    for item in fields:
        if isinstance(item, dict) and item.get("key") == key:
            item["value"] = value
            break
    else:
        fields.append({"key": key, "value": value})
    return json.dumps(doc, indent=2)


def truthy(value):
    """On for true, a non-zero number or non-empty text (how a hand-edited file may say it)."""
    if isinstance(value, bool):
        return value
    if isinstance(value, (int, float)):
        return value != 0
    if isinstance(value, str):
        return value != ""
    return False


def num(value):
    """A finite number from a JSON value through its text form, 0 when it is not one."""
    if isinstance(value, bool) or value is None:
        return 0.0
    try:
        v = float(value)
    except (TypeError, ValueError):
        return 0.0
    return v if math.isfinite(v) else 0.0


def _member(value, key):
    return value.get(key) if isinstance(value, dict) else None


def config_facts(text, variant):
    """{context, mtp, kv_8bit, memory_bytes} of a config text for the variant (its proposal map):
    memory as the desktop's planner works it out for a config, None when there is no figure."""
    doc = {}
    if isinstance(text, str):
        try:
            parsed = json.loads(text)
            if isinstance(parsed, dict):
                doc = parsed
        except ValueError:
            pass
    variant = variant if isinstance(variant, dict) else {}
    context = field(doc, "load", CONTEXT_KEY)
    mtp = field(doc, "load", DRAFT_MTP_KEY)
    if variant.get("format") == "gguf":
        eight_bit = truthy(_member(field(doc, "load", GGUF_K_CACHE_KEY), "checked"))
    else:
        eight_bit = truthy(_member(field(doc, "load", MLX_CACHE_KEY), "enabled"))
    memory = None
    tokens, base = num(context), num(variant.get("kv_per_token_base"))
    if tokens > 0 and base > 0:
        per_token = base + (num(variant.get("kv_mtp_extra")) if truthy(mtp) else 0)
        # An 8-bit cache shrinks all of it, the fixed sliding window included.
        kv = num(variant.get("kv_fixed")) + tokens * per_token
        if eight_bit:
            kv *= EIGHT_BIT_FACTOR
        total = num(variant.get("weights_bytes")) + num(variant.get("overhead_bytes")) + kv
        if math.isfinite(total):
            memory = int(total) if total == int(total) and abs(total) < 2 ** 53 else total
    return {"context": context, "mtp": mtp, "kv_8bit": eight_bit, "memory_bytes": memory}


def load_config(proposed_text):
    """The SDK load config of a proposed text: context and the GGUF cache types that are on."""
    doc = {}
    if isinstance(proposed_text, str):
        try:
            parsed = json.loads(proposed_text)
            doc = parsed if isinstance(parsed, dict) else {}
        except ValueError:
            pass
    config = {}
    context = field(doc, "load", CONTEXT_KEY)
    if isinstance(context, (int, float)) and not isinstance(context, bool) \
            and math.isfinite(context) and context > 0:
        config["contextLength"] = int(context)
    for key, name in ((GGUF_K_CACHE_KEY, "llamaKCacheQuantizationType"),
                      (GGUF_V_CACHE_KEY, "llamaVCacheQuantizationType")):
        value = field(doc, "load", key)
        if isinstance(value, dict) and value.get("checked") is True and value.get("value"):
            config[name] = value["value"]
    return config
