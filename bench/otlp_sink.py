#!/usr/bin/env python3
"""An OTLP/HTTP trace endpoint for the fleet bench: takes OTLP's JSON encoding (gzip or
plain) at /v1/traces, counts the spans and the SERVER spans by service, and measures each
request span's export lag (arrival minus the span's end). GET /stats answers the counts and
the lag's percentiles as JSON."""
import gzip
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SPAN_KIND_SERVER = 2
lock = threading.Lock()
spans = 0
server_spans = 0
exports = 0
lags_ms = []


def percentile(values, p):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(p / 100 * len(ordered)))]


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        global spans, server_spans, exports
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.headers.get("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        arrived = time.time_ns()
        batch = json.loads(body)
        counted = 0
        found_server = 0
        lags = []
        for resource in batch.get("resourceSpans", []):
            for scope in resource.get("scopeSpans", []):
                for span in scope.get("spans", []):
                    counted += 1
                    if span.get("kind") == SPAN_KIND_SERVER:
                        found_server += 1
                        lags.append((arrived - int(span["endTimeUnixNano"])) / 1e6)
        with lock:
            spans += counted
            server_spans += found_server
            exports += 1
            lags_ms.extend(lags)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def do_GET(self):
        with lock:
            stats = {"spans": spans, "server_spans": server_spans, "exports": exports,
                     "lag_ms": {"p50": percentile(lags_ms, 50), "p99": percentile(lags_ms, 99),
                                "max": max(lags_ms, default=0.0)}}
        answer = json.dumps(stats).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


if __name__ == "__main__":
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
