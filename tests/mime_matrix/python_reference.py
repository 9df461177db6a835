#!/usr/bin/python3
# The second reference reader of the MIME corpus: Python's email package with
# its default policy. Reads the files named one a line on standard input and
# writes one JSON line for each, in order, with the shape GMime's reading has
# in cases.jsonl. A message it cannot read at all is a line with "clean": false.
import email
import json
import multiprocessing
import os
import sys
from email import policy


def sound(text, out):
    # Raw bytes the package could not decode come back as lone surrogates.
    if any("\ud800" <= c <= "\udfff" for c in text):
        out["clean"] = False
        return "".join("\ufffd" if "\ud800" <= c <= "\udfff" else c for c in text)
    return text


def reading(raw):
    out = {"subject": "", "from": "", "texts": [], "plain": None, "html": None, "attached": [], "attachments": [],
           "clean": True}

    def text_of(part):
        try:
            t = part.get_content()
        except Exception:
            out["clean"] = False
            return None
        if not isinstance(t, str):
            return None
        if "\ufffd" in t:
            out["clean"] = False
        return sound(t, out)

    def walk(part, attached, depth):
        if depth > 16:
            return
        ctype = part.get_content_type()
        if ctype in ("message/rfc822", "message/global"):
            inner = part.get_payload()
            for m in inner if isinstance(inner, list) else [inner]:
                if hasattr(m, "is_multipart"):
                    walk(m, True, depth + 1)
            return
        if part.is_multipart():
            for p in part.iter_parts():
                walk(p, attached, depth + 1)
            return
        filename = part.get_filename()
        disposition = part.get_content_disposition()
        if ctype not in ("text/plain", "text/html") or disposition == "attachment":
            if filename is not None and not attached:
                out["attachments"].append(sound(str(filename), out))
            return
        t = text_of(part)
        if t is None:
            return
        if attached:
            out["attached"].append(t)
            return
        if ctype == "text/plain" and out["plain"] is None:
            out["plain"] = t
        if ctype == "text/html" and out["html"] is None:
            out["html"] = t
        out["texts"].append(t)

    try:
        msg = email.message_from_bytes(raw, policy=policy.default)
        out["subject"] = sound(str(msg.get("subject", "") or ""), out)
        addresses = getattr(msg.get("from"), "addresses", ())
        if addresses:
            a = addresses[0]
            out["from"] = sound(f"{a.display_name} <{a.addr_spec}>" if a.display_name else a.addr_spec, out)
        if "\ufffd" in out["subject"] or "\ufffd" in out["from"]:
            out["clean"] = False
        walk(msg, False, 0)
    except Exception:
        out["clean"] = False
    return out


def read_file(path):
    with open(path, "rb") as f:
        return json.dumps(reading(f.read()), ensure_ascii=False)


def main():
    paths = [p for p in sys.stdin.read().splitlines() if p]
    # The package reads a few hundred messages a second: the corpus is read
    # on several cores, in order.
    workers = max(1, min(8, os.cpu_count() or 1))
    if workers == 1 or len(paths) < 200:
        lines = map(read_file, paths)
    else:
        pool = multiprocessing.Pool(workers)
        lines = pool.imap(read_file, paths, chunksize=32)
    for line in lines:
        sys.stdout.write(line + "\n")


if __name__ == "__main__":
    main()
