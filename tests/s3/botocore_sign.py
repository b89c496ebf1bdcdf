#!/usr/bin/env python3
"""Signs requests with botocore's S3SigV4Auth, an independent signer.

Reads one JSON object a line on standard input: method, url, headers (those
the request carries besides its signature), body_file (or ""), amz_date,
region, key, secret. Prints for each a JSON object: the payload hash, the
signed header names and the signature botocore computes for it.
"""
import json
import sys

import botocore.auth
import botocore.awsrequest
import botocore.credentials

for line in sys.stdin:
    case = json.loads(line)
    body = b""
    if case["body_file"]:
        with open(case["body_file"], "rb") as f:
            body = f.read()
    request = botocore.awsrequest.AWSRequest(
        method=case["method"], url=case["url"], data=body, headers=case["headers"])
    request.context["timestamp"] = case["amz_date"]
    credentials = botocore.credentials.Credentials(case["key"], case["secret"])
    auth = botocore.auth.S3SigV4Auth(credentials, "s3", case["region"])
    auth._modify_request_before_signing(request)
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    print(json.dumps({
        "payload": request.headers.get("X-Amz-Content-SHA256"),
        "signed": auth.signed_headers(auth.headers_to_sign(request)),
        "signature": signature,
    }), flush=True)
