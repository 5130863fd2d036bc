#!/usr/bin/env python3
"""Writes seed inputs for request_fuzz into the folder given: the requests the remote page and
curl send, commands with and without the headers of other sites, and malformed lines."""
import os
import sys

HOST = "Host: 127.0.0.1:8080\r\n"
SEEDS = {
    "status": "GET /status HTTP/1.1\r\n" + HOST + "Accept: */*\r\n\r\n",
    "scenes-count": "GET /scenes?count HTTP/1.1\r\n" + HOST + "\r\n",
    "scene-set": "GET /scenes? set = 2 HTTP/1.1\r\nHost: localhost:8080\r\nSec-Fetch-Site: same-origin\r\n\r\n",
    "scene-name": "GET /scenes?-1 HTTP/1.1\r\n" + HOST + "\r\n",
    "pause": "GET /control?pause HTTP/1.1\r\n" + HOST + "Origin: http://127.0.0.1:8080\r\n\r\n",
    "pos": "GET /control?pos=1.5,2,3 HTTP/1.1\r\n" + HOST + "\r\n",
    "render": "GET /render?fullbright=5 HTTP/1.1\r\n" + HOST + "Sec-Fetch-Site: cross-site\r\n\r\n",
    "fse": "\x01GET /render?fse=0 HTTP/1.1\r\n" + HOST + "Origin: https://page.test\r\n\r\n",
    "interface": "GET /interface HTTP/1.1\r\nHost: LOCALHOST:8080\r\n\r\n",
    "rebound": "GET /status HTTP/1.1\r\nHost: evil.test:8080\r\n\r\n",
    "two-hosts": "GET /version HTTP/1.1\r\n" + HOST + "host: evil.test\r\n\r\n",
    "no-host": "GET /preview HTTP/1.0\n\n",
    "post": "POST /control?play HTTP/1.1\r\n" + HOST + "\r\n",
    "partial": "GET /remote HTTP/1.1\r\nHo",
    "nul": "GET /version\0 HTTP/1.1\r\n\r\n",
}


def main(folder):
    for name, text in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text.encode("latin-1"))


if __name__ == "__main__":
    main(sys.argv[1])
