#!/usr/bin/python3
"""A small OpenID Connect provider for the tests: discovery, key set, authorization and token endpoint
over HTTPS on loopback, steered through POST /_control with switches for misbehaviour."""
import base64
import hashlib
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt
from cryptography.hazmat.primitives.asymmetric import ec, rsa

PORT = int(sys.argv[1])
BASE = "https://127.0.0.1:%d" % PORT
LOCK = threading.Lock()


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def new_rsa(bits=2048):
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


KEYS = {"k1": new_rsa(), "k2": new_rsa(), "other": new_rsa(), "small": new_rsa(2040)}
EC_KEY = ec.generate_private_key(ec.SECP256R1())


def jwk(name):
    n = KEYS[name].public_key().public_numbers()
    return {"kty": "RSA", "use": "sig", "alg": "RS256", "kid": name,
            "n": b64u(n.n.to_bytes((n.n.bit_length() + 7) // 8, "big")),
            "e": b64u(n.e.to_bytes((n.e.bit_length() + 7) // 8, "big"))}


def defaults():
    return {"issuer": BASE, "discovery_status": 200, "discovery_extra": {}, "discovery_remove": [],
            "discovery_body": None, "jwks_keys": ["k1"], "jwks_status": 200, "jwks_body": None,
            "signing_key": "k1", "header_extra": {}, "claims": {"sub": "id-1", "preferred_username": "meier"},
            "claims_remove": [], "send_iss": True, "iss_param": None, "token_status": 200,
            "token_body": None, "omit_id_token": False, "client_id": "vyxweb", "client_secret": "geheim",
            "redirect_error": None}


CONFIG = defaults()
CODES = {}
STATS = {"jwks": 0, "token": 0, "discovery": 0, "last_token_request": None}


def mint(alg, key, header, claims):
    if alg == "none":
        h = dict({"alg": "none", "typ": "JWT"}, **header)
        return b64u(json.dumps(h).encode()) + "." + b64u(json.dumps(claims).encode()) + ".c2ln"
    if alg.startswith("HS"):
        return jwt.encode(claims, "geheimnis-geheimnis-geheimnis-32", algorithm=alg, headers=header)
    if alg.startswith("ES"):
        return jwt.encode(claims, EC_KEY, algorithm=alg, headers=header)
    return jwt.encode(claims, KEYS[key], algorithm=alg, headers=header)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("fakeidp: " + (fmt % args) + "\n")

    def answer(self, status, body, ctype="application/json", headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        p = url.path
        with LOCK:
            c = json.loads(json.dumps(CONFIG))
        if p == "/.well-known/openid-configuration":
            STATS["discovery"] += 1
            if c["discovery_body"] is not None:
                return self.answer(c["discovery_status"], c["discovery_body"])
            doc = {"issuer": c["issuer"], "authorization_endpoint": BASE + "/authorize",
                   "token_endpoint": BASE + "/token", "jwks_uri": BASE + "/jwks",
                   "userinfo_endpoint": BASE + "/userinfo"}
            doc.update(c["discovery_extra"])
            for k in c["discovery_remove"]:
                doc.pop(k, None)
            return self.answer(c["discovery_status"], json.dumps(doc))
        if p == "/jwks":
            STATS["jwks"] += 1
            if c["jwks_body"] is not None:
                return self.answer(c["jwks_status"], c["jwks_body"])
            return self.answer(c["jwks_status"], json.dumps({"keys": [jwk(k) for k in c["jwks_keys"]]}))
        if p == "/authorize":
            if c["redirect_error"]:
                target = q["redirect_uri"] + "?" + urllib.parse.urlencode(dict(c["redirect_error"], state=q.get("state", "")))
                return self.answer(302, "", headers={"Location": target})
            code = secrets.token_urlsafe(16)
            with LOCK:
                CODES[code] = {"nonce": q.get("nonce"), "challenge": q.get("code_challenge"),
                               "redirect_uri": q.get("redirect_uri"), "client_id": q.get("client_id"),
                               "scope": q.get("scope"), "method": q.get("code_challenge_method")}
            params = {"code": code, "state": q.get("state", "")}
            if c["iss_param"] is not None:
                params["iss"] = c["iss_param"]
            elif c["send_iss"]:
                params["iss"] = c["issuer"]
            return self.answer(302, "", headers={"Location": q["redirect_uri"] + "?" + urllib.parse.urlencode(params)})
        if p.startswith("/redirect/"):
            n = int(p.split("/")[2])
            if n == 0:
                return self.answer(200, json.dumps({"ok": True}))
            return self.answer(302, "", headers={"Location": BASE + "/redirect/%d" % (n - 1)})
        if p == "/to_http":
            return self.answer(302, "", headers={"Location": "http://127.0.0.1:%d/redirect/0" % PORT})
        if p == "/_jwk":
            return self.answer(200, json.dumps(jwk(q["name"])))
        if p == "/_stats":
            return self.answer(200, json.dumps(STATS))
        return self.answer(404, json.dumps({"error": "not_found"}))

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        p = url.path
        raw = self.body()
        if p == "/_control":
            with LOCK:
                req = json.loads(raw)
                if req.get("reset"):
                    CONFIG.clear()
                    CONFIG.update(defaults())
                    STATS.update({"jwks": 0, "token": 0, "discovery": 0, "last_token_request": None})
                CONFIG.update(req.get("set", {}))
            return self.answer(200, "{}")
        if p == "/_mint":
            r = json.loads(raw)
            return self.answer(200, mint(r["alg"], r.get("key", "k1"), r.get("header", {}), r["claims"]), "text/plain")
        if p == "/echo":
            form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
            auth = self.headers.get("Authorization") or ""
            user = password = None
            if auth.startswith("Basic "):
                u, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
                user, password = urllib.parse.unquote(u), urllib.parse.unquote(pw)
            return self.answer(200, json.dumps({"authorization": auth, "user": user, "password": password,
                                                "form": form, "body": raw,
                                                "content_type": self.headers.get("Content-Type"),
                                                "accept": self.headers.get("Accept"),
                                                "user_agent": self.headers.get("User-Agent")}))
        if p.startswith("/redirect/"):
            return self.answer(302, "", headers={"Location": BASE + "/redirect/0"})
        if p == "/token":
            return self.token(raw)
        return self.answer(404, json.dumps({"error": "not_found"}))

    def token(self, raw):
        with LOCK:
            c = json.loads(json.dumps(CONFIG))
            STATS["token"] += 1
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        auth = self.headers.get("Authorization") or ""
        STATS["last_token_request"] = {"form": form, "authorization": auth}
        if auth.startswith("Basic "):
            u, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
            client, secret = urllib.parse.unquote(u), urllib.parse.unquote(pw)
        else:
            client, secret = form.get("client_id"), form.get("client_secret")
        if client != c["client_id"] or secret != c["client_secret"]:
            return self.answer(401, json.dumps({"error": "invalid_client", "error_description": "Client unbekannt"}))
        with LOCK:
            entry = CODES.pop(form.get("code", ""), None)
        if not entry or form.get("grant_type") != "authorization_code" or form.get("redirect_uri") != entry["redirect_uri"]:
            return self.answer(400, json.dumps({"error": "invalid_grant", "error_description": "Code ungueltig"}))
        challenge = b64u(hashlib.sha256(form.get("code_verifier", "").encode()).digest())
        if challenge != entry["challenge"] or entry["method"] != "S256":
            return self.answer(400, json.dumps({"error": "invalid_grant", "error_description": "PKCE falsch"}))
        if c["token_body"] is not None:
            return self.answer(c["token_status"], c["token_body"])
        now = int(time.time())
        claims = {"iss": c["issuer"], "aud": c["client_id"], "iat": now, "exp": now + 300,
                  "nonce": entry["nonce"]}
        claims.update(c["claims"])
        for k in c["claims_remove"]:
            claims.pop(k, None)
        header = dict({"kid": c["signing_key"]}, **c["header_extra"])
        idt = mint("RS256", c["signing_key"], header, claims)
        body = {"access_token": "at-" + secrets.token_urlsafe(8), "token_type": "Bearer", "expires_in": 300}
        if not c["omit_id_token"]:
            body["id_token"] = idt
        return self.answer(c["token_status"], json.dumps(body))


def end_with_parent():
    # The test binary may end without stopping us (a crash, a leaked fixture): follow it.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def main():
    threading.Thread(target=end_with_parent, daemon=True).start()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    sys.stderr.write("fakeidp: ready\n")
    server.serve_forever()


if __name__ == "__main__":
    main()
