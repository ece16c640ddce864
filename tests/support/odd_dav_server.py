#!/usr/bin/env python3
"""A small in-memory WebDAV drive for tests, with the habits of drives that are not Apache.

  --case-insensitive  names that differ only in letter case are one item (the first name stays)
  --no-etag           no getetag in listings, no ETag header; If-Match is never honoured
  --no-length         GET replies carry no Content-Length (the body ends when the connection does)
  --short             GET sends only the first half of each file's content

Prints the port it listens on (127.0.0.1), then serves until killed. Any user and password pass.
Writes one line per request to the log file given with --log: "METHOD /path status".
"""
import argparse
import email.utils
import http.server
import socketserver
import sys
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

args = None
lock = threading.Lock()
items = {}  # folded path -> {"path", "dir", "data", "mtime", "version"}
version = [0]


def fold(path):
    return path.lower() if args.case_insensitive else path


def norm(path):
    path = urllib.parse.unquote(urllib.parse.urlsplit(path).path)
    while len(path) > 1 and path.endswith("/"):
        path = path[:-1]
    return path or "/"


def parent(path):
    return path.rsplit("/", 1)[0] or "/"


def etag(item):
    return '"%x-%x"' % (len(item["data"]), item["version"])


def new_item(path, is_dir, data=b""):
    version[0] += 1
    return {"path": path, "dir": is_dir, "data": data, "mtime": time.time(), "version": version[0]}


def children(path):
    f = fold(path)
    return [it for k, it in items.items() if k != f and fold(parent(it["path"])) == f]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def done(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        if args.log:
            with open(args.log, "a") as f:
                f.write("%s %s %d\n" % (self.command, norm(self.path), status))

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def precondition_fails(self, item):
        if self.headers.get("If-None-Match") == "*" and item is not None:
            return True
        im = self.headers.get("If-Match")
        if im is not None and not args.no_etag:
            return item is None or im.strip() != etag(item)
        return False

    def do_PROPFIND(self):
        self.body()
        path = norm(self.path)
        with lock:
            item = items.get(fold(path))
            if item is None:
                return self.done(404)
            listed = [item] + (children(path) if self.headers.get("Depth", "1") != "0" and item["dir"] else [])
            out = ['<?xml version="1.0" encoding="utf-8"?>\n<D:multistatus xmlns:D="DAV:">']
            for it in listed:
                href = urllib.parse.quote(it["path"] + ("/" if it["dir"] and it["path"] != "/" else ""))
                props = "<D:resourcetype>%s</D:resourcetype>" % ("<D:collection/>" if it["dir"] else "")
                props += "<D:getlastmodified>%s</D:getlastmodified>" % email.utils.formatdate(it["mtime"], usegmt=True)
                if not it["dir"]:
                    props += "<D:getcontentlength>%d</D:getcontentlength>" % len(it["data"])
                    if not args.no_etag:
                        props += "<D:getetag>%s</D:getetag>" % escape(etag(it))
                out.append("<D:response><D:href>%s</D:href><D:propstat><D:prop>%s</D:prop>"
                           "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>" % (escape(href), props))
            out.append("</D:multistatus>")
        self.done(207, "\n".join(out).encode(), [("Content-Type", "application/xml; charset=utf-8")])

    def do_GET(self):
        path = norm(self.path)
        with lock:
            item = items.get(fold(path))
            if item is None or item["dir"]:
                return self.done(404)
            data = item["data"][: len(item["data"]) // 2] if args.short else item["data"]
            headers = [] if args.no_etag else [("ETag", etag(item))]
        self.done(200, data, headers, length=not args.no_length)

    def do_PUT(self):
        data = self.body()
        path = norm(self.path)
        with lock:
            item = items.get(fold(path))
            par = items.get(fold(parent(path)))
            if par is None or not par["dir"]:
                return self.done(409)
            if item is not None and item["dir"]:
                return self.done(405)
            if self.precondition_fails(item):
                return self.done(412)
            fresh = new_item(item["path"] if item else path, False, data)
            items[fold(path)] = fresh
        self.done(204 if item else 201)

    def do_MKCOL(self):
        self.body()
        path = norm(self.path)
        with lock:
            if fold(path) in items:
                return self.done(405)
            par = items.get(fold(parent(path)))
            if par is None or not par["dir"]:
                return self.done(409)
            items[fold(path)] = new_item(path, True)
        self.done(201)

    def do_DELETE(self):
        path = norm(self.path)
        with lock:
            item = items.get(fold(path))
            if item is None:
                return self.done(404)
            if self.precondition_fails(item):
                return self.done(412)
            prefix = fold(path) + "/"
            for k in [k for k in items if k == fold(path) or k.startswith(prefix)]:
                del items[k]
        self.done(204)

    def do_MOVE(self):
        src = norm(self.path)
        dst = norm(self.headers.get("Destination", ""))
        with lock:
            item = items.get(fold(src))
            if item is None:
                return self.done(404)
            if fold(dst) in items and self.headers.get("Overwrite", "T") == "F":
                return self.done(412)
            par = items.get(fold(parent(dst)))
            if par is None or not par["dir"]:
                return self.done(409)
            moved = {}
            prefix = fold(src) + "/"
            for k in [k for k in items if k == fold(src) or k.startswith(prefix)]:
                it = items.pop(k)
                it["path"] = dst + it["path"][len(src):]
                moved[fold(it["path"])] = it
            items.update(moved)
        self.done(201)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--case-insensitive", action="store_true")
    p.add_argument("--no-etag", action="store_true")
    p.add_argument("--no-length", action="store_true")
    p.add_argument("--short", action="store_true")
    p.add_argument("--log", default="")
    args = p.parse_args()
    items[fold("/")] = new_item("/", True)
    srv = Server(("127.0.0.1", 0), Handler)
    print(srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
