"""Checks a webhook body against the shape its service documents for an incoming webhook.

hook_shapes.py KIND FILE [--text T ...] [--url U]
    Reads FILE as JSON (Python's own parser) and checks it has the keys and types that
    KIND's service takes, that the message text holds every T and, with --url, that the
    link to U is where the service shows it. Prints "ok", or what is wrong; exits 0 either
    way unless the arguments are wrong.

The shapes, from the services' documentation of their incoming webhooks:
  slack:      {"text": str}, links written <url|label> (mrkdwn)
  mattermost: {"text": str}, links written [label](url) (Markdown)
  teams:      {"type": "message", "attachments": [{"contentType":
              "application/vnd.microsoft.card.adaptive", "content": {"type": "AdaptiveCard",
              "version": str, "body": [TextBlock...], "actions": [Action.OpenUrl]}}]}
  discord:    {"content": str of at most 2000 characters, "allowed_mentions": {"parse": []}}
  ntfy:       {"topic": str, "message": str, "title": str, "tags": [str], "priority": 1..5,
              "click": url}
  gotify:     {"title": str, "message": str, "priority": int,
              "extras": {"client::notification": {"click": {"url": url}}}}
"""

import argparse
import json
import sys


def fail(why):
    print(why)
    sys.exit(0)


def need(obj, key, kind):
    if not isinstance(obj, dict) or key not in obj:
        fail("missing key %r" % key)
    if not isinstance(obj[key], kind):
        fail("%r is %s, not %s" % (key, type(obj[key]).__name__, kind.__name__))
    return obj[key]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind")
    p.add_argument("file")
    p.add_argument("--text", action="append", default=[])
    p.add_argument("--url")
    a = p.parse_args()
    with open(a.file, "rb") as f:
        try:
            body = json.loads(f.read().decode("utf-8"))
        except ValueError as e:
            fail("not JSON: %s" % e)
    texts = []
    link = None
    if a.kind in ("slack", "mattermost"):
        text = need(body, "text", str)
        texts.append(text)
        link = text
        want_link = ("<%s|" % a.url) if a.kind == "slack" else ("](%s)" % a.url)
    elif a.kind == "teams":
        if need(body, "type", str) != "message":
            fail("type is not message")
        att = need(body, "attachments", list)
        if len(att) != 1:
            fail("not one attachment")
        if need(att[0], "contentType", str) != "application/vnd.microsoft.card.adaptive":
            fail("contentType is not an Adaptive Card")
        card = need(att[0], "content", dict)
        if need(card, "type", str) != "AdaptiveCard":
            fail("content is not an AdaptiveCard")
        need(card, "version", str)
        for block in need(card, "body", list):
            if need(block, "type", str) != "TextBlock":
                fail("a body element is not a TextBlock")
            texts.append(need(block, "text", str))
        if a.url:
            actions = need(card, "actions", list)
            if not actions or need(actions[0], "type", str) != "Action.OpenUrl":
                fail("no Action.OpenUrl")
            link = need(actions[0], "url", str)
            want_link = a.url
    elif a.kind == "discord":
        content = need(body, "content", str)
        if len(content) > 2000:
            fail("content longer than 2000 characters")
        if need(need(body, "allowed_mentions", dict), "parse", list) != []:
            fail("mentions are allowed")
        texts.append(content)
        link = content
        want_link = a.url
    elif a.kind == "ntfy":
        need(body, "topic", str)
        texts.append(need(body, "message", str))
        texts.append(need(body, "title", str))
        for t in need(body, "tags", list):
            if not isinstance(t, str):
                fail("a tag is not a string")
        prio = need(body, "priority", int)
        if not 1 <= prio <= 5:
            fail("priority outside 1..5")
        if a.url:
            link = need(body, "click", str)
            want_link = a.url
    elif a.kind == "gotify":
        texts.append(need(body, "title", str))
        texts.append(need(body, "message", str))
        need(body, "priority", int)
        if a.url:
            extras = need(body, "extras", dict)
            note = need(extras, "client::notification", dict)
            link = need(need(note, "click", dict), "url", str)
            want_link = a.url
    else:
        fail("unknown kind")
    joined = "\n".join(texts)
    for t in a.text:
        if t not in joined:
            fail("the text does not hold %r: %r" % (t, joined))
    if a.url and (link is None or want_link not in link):
        fail("no link to %s" % a.url)
    print("ok")


if __name__ == "__main__":
    main()
