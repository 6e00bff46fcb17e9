#!/usr/bin/python3
# Signs a request description with botocore's own SigV4 signer and prints
# the signature: an independent check of the agent's signing. Input (stdin,
# JSON): method, url, headers ([[name, value], ...]: the headers the agent
# signed), body, amz_date, ak, sk, st, region, service.
import json
import sys

from botocore.auth import S3SigV4Auth, SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

d = json.load(sys.stdin)
creds = Credentials(d["ak"], d["sk"], d["st"])
auth_class = S3SigV4Auth if d["service"] == "s3" else SigV4Auth
auth = auth_class(creds, d["service"], d["region"])
request = AWSRequest(method=d["method"], url=d["url"], data=d["body"].encode())
for name, value in d["headers"]:
    request.headers[name] = value
request.context["timestamp"] = d["amz_date"]
canonical = auth.canonical_request(request)
print(auth.signature(auth.string_to_sign(request, canonical), request))
