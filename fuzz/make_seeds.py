#!/usr/bin/env python3
# Writes the hand-made seeds of fuzz/corpus/ (run from the repository root).
# Inputs found by fuzzing are added beside them under their own names.
import os, gzip, zlib, struct, base64, json
root = 'fuzz/corpus'
SEP = b'\n====\n'
def put(target, name, data):
    d = os.path.join(root, target); os.makedirs(d, exist_ok=True)
    if isinstance(data, str): data = data.encode()
    open(os.path.join(d, name), 'wb').write(data)

# json
for i, t in enumerate(['{"a":[1,2.5,-0,1e2,"x\\u00e9\\n"],"b":{"c":null,"d":true}}', '[]', '"\\ud83d\\ude00"',
                       '123456789012345678901234567890', '{"a":1,"a":2}', '[[[[[[[[]]]]]]]]', ' {"k" : "v" } ']):
    put('json', f'seed{i}', t)

full = open('tests/directive/sample_directive.hpp').read().split('R"(', 1)[1].split(')"', 1)[0]
put('directive', 'full', full)
put('directive', 'minimal', '{"version":"1.0.0","id":"d1","issuedAt":"t0","expirationTime":"t1","targetWorkload":{"action":"forward"}}')
put('directive', 'array', '["1.0.0","d1",null,"t0","t1",null,{"action":"forward"},null,null,null]')

for i, u in enumerate(['https://user:pa%20ss@Example.COM:8443/a/../b/./c?x=1&y=%zz#frag', 'http://[::ffff:1.2.3.4]/',
                       'http://0x7f.1/', 'file:///C:/x', 'mailto:x@y', 'https://b\u00fccher.example/\u00e9', 'http://169.254.170.2v2/x']):
    put('url', f'seed{i}', u)
put('url', 'join', b'https://api.example.test/v1/x?q' + SEP + b'../y?z=1#f')

def b64u(b): return base64.urlsafe_b64encode(b).rstrip(b'=')
hdr = b64u(json.dumps({"alg": "RS256", "kid": "k1", "typ": "JWT"}).encode())
claims = b64u(json.dumps({"iss": "https://issuer.example", "tenant": "t1", "exp": 1800000000, "aud": "a"}).encode())
jwks = json.dumps({"keys": [{"kty": "RSA", "kid": "k1", "alg": "RS256", "use": "sig", "e": "AQAB",
    "n": b64u(b'\xc1' + bytes(range(255))).decode()},
    {"kty": "EC", "kid": "k2", "crv": "P-256", "x": b64u(b'\x01'*32).decode(), "y": b64u(b'\x02'*32).decode()},
    {"kty": "OKP", "kid": "k3", "crv": "Ed25519", "x": b64u(b'\x03'*32).decode()}]}).encode()
put('jwt', 'rs256', hdr + b'.' + claims + b'.' + b64u(b'\x00' * 256) + SEP + jwks)
put('jwt', 'none', b64u(b'{"alg":"none"}') + b'.' + claims + b'.' + SEP + b'{"keys":[]}')

def varint(n):
    out = b''
    while True:
        b = n & 0x7f; n >>= 7
        if n: out += bytes([b | 0x80])
        else: return out + bytes([b])
def field_str(num, s): return varint(num << 3 | 2) + varint(len(s)) + s
put('grpc_decode', 'string', field_str(1, b'{"policy":true}'))
put('grpc_decode', 'enum', varint(1 << 3) + varint(7))
put('grpc_decode', 'unknown', field_str(9, b'x') + varint(5 << 3 | 5) + b'\0\0\0\0' + field_str(1, b'last'))
put('grpc_decode', 'group', varint(3 << 3 | 3) + varint(1 << 3) + b'\x01' + varint(3 << 3 | 4))

# HTTP/2 frames
def frame(typ, flags, sid, payload): return struct.pack('>I', len(payload))[1:] + bytes([typ, flags]) + struct.pack('>I', sid) + payload
def lit(name, value):  # literal header without indexing, new name
    return b'\x00' + bytes([len(name)]) + name + bytes([len(value)]) + value
settings = frame(4, 0, 0, b'')
ack = frame(4, 1, 0, b'')
head = lit(b':status', b'200') + lit(b'content-type', b'application/grpc')
msg = field_str(1, b'{"p":1}')
data = b'\0' + struct.pack('>I', len(msg)) + msg
trail = lit(b'grpc-status', b'0') + lit(b'grpc-message', b'ok')
put('h2_client', 'unary_ok', b'\x40' + settings + ack + frame(1, 4, 1, head) + frame(0, 0, 1, data) + frame(1, 5, 1, trail))
put('h2_client', 'trailers_only', b'\x10' + settings + frame(1, 5, 1, lit(b':status', b'200') + lit(b'grpc-status', b'7')))
put('h2_client', 'goaway_rst', b'\x08' + settings + frame(3, 0, 1, struct.pack('>I', 8)) + frame(7, 0, 0, struct.pack('>II', 1, 0)))
put('h2_client', 'ping_window', b'\x02' + settings + frame(6, 0, 0, b'12345678') + frame(8, 0, 0, struct.pack('>I', 1000)))

req = lit(b':method', b'GET') + lit(b':scheme', b'https') + lit(b':path', b'/x') + lit(b':authority', b'a.test')
post = lit(b':method', b'POST') + lit(b':scheme', b'https') + lit(b':path', b'/p') + lit(b':authority', b'a.test') + lit(b'content-length', b'5')
put('h2_server', 'get', b'\x40' + settings + ack + frame(1, 5, 1, req))
put('h2_server', 'post', b'\x40' + settings + frame(1, 4, 3, post) + frame(0, 1, 3, b'hello') + frame(1, 5, 5, req))
connect = lit(b':method', b'CONNECT') + lit(b':authority', b'a.test:443')
put('h2_server', 'connect_rst', b'\x07' + settings + frame(1, 4, 1, connect) + frame(0, 0, 1, b'tunnel') + frame(3, 0, 1, struct.pack('>I', 8)))
put('h2_server', 'continuation', b'\x40' + settings + frame(1, 1, 1, req[:10]) + frame(9, 4, 1, req[10:]))

put('h1_request', 'get', b'\x40GET /a HTTP/1.1\r\nHost: a.test\r\n\r\n')
put('h1_request', 'pipelined', b'\x05POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET /q HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n')
put('h1_request', 'chunked', b'\x09PUT /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n')
put('h1_request', 'connect', b'\x40CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n\x16\x03\x01\x00\x05hello')
put('h1_request', 'smuggle', b'\x40POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n')
put('h1_request', 'http10', b'\x40GET / HTTP/1.0\r\n\r\n')

put('h1_response', 'length', b'\x40\x00HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 204 No Content\r\n\r\n')
put('h1_response', 'chunked', b'\x07\x00HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Checksum: 7\r\n\r\n')
put('h1_response', 'close_delimited', b'\x40\x00HTTP/1.0 200 OK\r\n\r\nuntil the end')
put('h1_response', 'connect', b'\x40\x03HTTP/1.1 200 Connection established\r\n\r\ntunnel bytes')
put('h1_response', 'big_length', b'\x40\x00HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nshort')

# Transfer-Encoding lists that only a comma split reads as ending in chunked,
# codings beside chunked, and responses that run to the close beside a length.
smuggled = b'GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n'
for name, te in [('te-chunked-twice', b'chunked, chunked'), ('te-space', b'x y, chunked'), ('te-quote', b'"x, chunked'),
                 ('te-bare-parameter', b'x;y, chunked'), ('te-value-only', b'x=1, chunked'), ('te-gzip-chunked', b'gzip, chunked'),
                 ('te-parameter-on-chunked', b', chunked;a="b,c"')]:
    put('h1_request', name, b'\x40POST /p HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ' + te + b'\r\n\r\n5\r\nhello\r\n0\r\n\r\n' + smuggled)
put('h1_request', 'te-http10', b'\x40POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n' + smuggled)
put('h1_request', 'trailer-fields', b'\x40POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;a="q"\r\nz\r\n0\r\nHost: b\r\nX-Sum: 1\r\n\r\n' + smuggled)
put('h1_request', 'trailer-folded', b'\x40POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\n 2\r\n\r\n' + smuggled)
rest = b'HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled'
put('h1_response', 'gzip-beside-length', b'\x40\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\nA' + rest)
put('h1_response', 'length-beside-gzip', b'\x40\x00HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: gzip\r\n\r\nA' + rest)
put('h1_response', 'gzip-chunked', b'\x40\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nA\r\n0\r\n\r\n' + rest)
put('h1_response', 'chunked-then-gzip', b'\x40\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n' + rest)
put('h1_response', 'te-unreadable', b'\x40\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: x y, chunked\r\n\r\n0\r\n\r\n' + rest)
put('h1_response', 'te-http10-keep-alive', b'\x40\x00HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n' + rest)
put('h1_response', 'folded-and-trailers', b'\x40\x00HTTP/1.1 200 OK\r\nX-A: 1\r\n  2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\nSet-Cookie: a=b\r\n\r\n' + rest)

for name, b in [('http', b'\x40GET / HTTP/1.1\r\n'), ('postgres', b'\x40' + struct.pack('>II', 8, 80877103)),
                ('redis', b'\x40*1\r\n$4\r\nPING\r\n'), ('mysql', b'\x40' + b'\x4a\x00\x00\x00\x0a8.0.3\x00'),
                ('short', b'\x01GE'), ('empty', b'')]:
    put('protocol_identify', name, b)

put('dotenv', 'mixed', '# comment\nexport A=1\nB="two\\nlines \\"q\\" \\$x"\nC=\'single\nspan\'\nD=x # trailing\nbad line\n=novalue\n')
put('dotenv', 'unterminated', 'A="never closed\nB=2\n')

put('body_template', 'object', '{"type":"json","data":{"b":[1,2.50,"x"],"a":{"k":null}}}')
put('body_template', 'tag_last', '{"data":"text","type":"json"}')
put('body_template', 'array', '["json",1e2]')

hdr_body = SEP + b'X-Token: abc\nContent-Type: application/json' + SEP + b'{"data":{"token":"t","ttl":"300","inner":"{\\"k\\":\\"v\\"}"}}'
put('collect_request', 'header', b'{"type":"http.header","format":"text","path":"X-Token"}' + hdr_body)
put('collect_request', 'chain', b'[{"type":"http.body","format":"json","path":"data.inner"},{"type":"http.identity","format":"json","path":"k"}]' + hdr_body)
put('collect_request', 'k8s', b'{"type":"k8s.configmap","path":"app.key.x"}')
put('collect_request', 'unsupported', b'{"type":"other","x":[1]}')

q = b'[{"fieldTemplate":"Bearer $token","valueCollect":{"type":"http.body","format":"json","path":"data.token"},"cacheWith":{"type":"http.body","format":"json","path":"data.ttl"}},{"fieldTemplate":"$h","valueCollectMulti":[{"type":"http.header","format":"text","path":"X-Token"}],"cacheDuration":18446744073709551615}]'
put('response_query', 'two', q + hdr_body)
put('response_query', 'single', b'{"fieldTemplate":"$x","valueCollect":{"type":"http.header","format":"text","path":"X-Token"},"cacheDuration":1}' + hdr_body)

text = b'{"user":"name","password":"secret","list":[1,2,3]}' * 4
put('body_codec', 'gzip', b'\x00' + gzip.compress(text))
d = zlib.compressobj(9, zlib.DEFLATED, -15); put('body_codec', 'deflate', b'\x01' + d.compress(text) + d.flush())
put('body_codec', 'xgzip_two_members', b'\x02' + gzip.compress(b'one') + gzip.compress(b'two'))
d = zlib.compressobj(9, zlib.DEFLATED, -15); put('body_codec', 'deflate_bomb', b'\x01' + d.compress(b'\0' * (8 << 20)) + d.flush())
put('body_codec', 'gzip_bomb', b'\x00' + gzip.compress(b'\0' * (8 << 20), 9))
put('body_codec', 'truncated', b'\x00' + gzip.compress(text)[:-6])

for i, v in enumerate(['plain', 'quote " backslash \\ newline \n end', 'utf8 \u00e9\u4e2d', '\\n literal']):
    put('metrics_label', f'seed{i}', v)

for i, v in enumerate(['tun.test', 'tun.test:8443', 'TUN.test:8443', 'evil.test:8443#:@tun.test', 'evil.test:8443/:@tun.test',
                       'evil.test:443:@tun.test', 'user:pw@tun.test', 'evil.test?@tun.test', 'evil.test\\@tun.test',
                       'tun.test evil.test', 'tun.test, evil.test', '[::1]:8443', '[0:0::ffff:127.0.0.1]',
                       '[fe80::1%25eth0]:80', '[v1.x]', 'my_host:+80', 'tun.test:', 'tun%2etest:08443', '127.0.0.1:65535',
                       'a:b:c', 'tun.test.', 'tun.test.:8443', '127.1:8443', '0x7f.1', '2', '127.0.0.1.']):
    put('authority', f'seed{i}', v)

# h1_head: a pick byte (bit 0: response; bit 1: no body (HEAD); bits 2-3: the
# head limit 8192/64/200/1; bit 4: at most (pick >> 5) % 4 fields, else bit
# 5: 50), a step byte, then the head.
def head(name, pick, data, step=b'\x07'):
    put('h1_head', name, bytes([pick]) + step + data)
head('get', 0, b'GET /a?b=c HTTP/1.1\r\nHost: a.test\r\nUser-Agent: x\r\n\r\n')
head('absolute', 0, b'GET http://a.test:8080/x HTTP/1.1\r\nHost: a.test:8080\r\nAccept: */*\r\n\r\n')
head('options-star', 0, b'OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n')
head('connect', 0, b'CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\nProxy-Connection: keep-alive\r\n\r\n')
head('odd-method', 0, b"M-1!#$%&'*+.^_`|~ / HTTP/1.1\r\n\r\n")
head('http10', 0, b'GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n')
head('http10-close', 0, b'GET / HTTP/1.0\r\n\r\n')
head('http12', 0, b'GET / HTTP/1.2\r\n\r\n')
head('http2', 0, b'GET / HTTP/2.0\r\n\r\n')
head('lower-http', 0, b'GET / http/1.1\r\n\r\n')
head('obs-fold', 0, b'GET / HTTP/1.1\r\nX: a\r\n  b \r\n\tc\r\nY: 1\r\n\r\n')
head('obs-fold-empty-first', 0, b'GET / HTTP/1.1\r\nX:\r\n b\r\n\r\n')
head('obs-fold-response', 1, b'HTTP/1.1 200 OK\r\nX: a\r\n b\r\n \r\nContent-Length: 0\r\n\r\n')
head('empty-values', 1, b'HTTP/1.1 200 OK\r\nA:\r\nB: \r\nC:\t \t\r\n\r\n')
head('blanks-around', 0, b'GET / HTTP/1.1\r\nX:  \t a b \t \r\nY:a\r\n\r\n')
head('bare-lf', 0, b'GET / HTTP/1.1\nHost: a\n\n')
head('bare-lf-field', 0, b'GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n')
head('bare-cr', 0, b'GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n')
head('bare-cr-end', 1, b'HTTP/1.1 200 OK\r\nA: b\r\n\rX\r\n\r\n')
head('nul-value', 0, b'GET / HTTP/1.1\r\nX: a\x00b\r\n\r\n')
head('del-value', 1, b'HTTP/1.1 200 OK\r\nX: a\x7fb\r\n\r\n')
head('obs-text', 1, b'HTTP/1.1 200 \xc3\xa9t\xe9\r\nX: caf\xc3\xa9 \xff\r\n\r\n')
head('obs-text-target', 0, b'GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n')
head('del-target', 0, b'GET /a\x7f HTTP/1.1\r\n\r\n')
head('space-name', 0, b'GET / HTTP/1.1\r\nHost : a\r\n\r\n')
head('empty-name', 0, b'GET / HTTP/1.1\r\n: a\r\n\r\n')
head('lead-space-field', 0, b'GET / HTTP/1.1\r\n Host: a\r\n\r\n')
head('cl-twice-same', 1, b'HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 05\r\n\r\n')
head('cl-twice-differ', 0, b'POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n')
head('cl-list', 0, b'POST / HTTP/1.1\r\nContent-Length: 7, 7,7\r\n\r\n')
head('cl-list-empty', 0, b'POST / HTTP/1.1\r\nContent-Length: 7,,7\r\n\r\n')
head('cl-bad', 0, b'POST / HTTP/1.1\r\nContent-Length: +7\r\n\r\n')
head('cl-huge', 1, b'HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n')
head('cl-overflow', 1, b'HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n')
head('cl-19-digits', 1, b'HTTP/1.1 200 OK\r\nContent-Length: 0000000000000000012\r\n\r\n')
head('cl-zero', 0, b'POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n')
head('cl-empty', 0, b'POST / HTTP/1.1\r\nContent-Length:\r\n\r\n')
head('te-twice', 0, b'POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n')
head('te-then-cl', 0, b'POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n')
head('cl-then-te', 1, b'HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\n')
head('te-gzip-then-cl', 1, b'HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n')
head('te-list', 1, b'HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip , CHUNKED\r\n\r\n')
head('te-chunked-first', 1, b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n')
head('connection-list', 1, b'HTTP/1.1 200 OK\r\nConnection: Upgrade, ,Keep-Alive , close\r\nUpgrade: x\r\n\r\n')
head('connection-bad', 0, b'GET / HTTP/1.1\r\nConnection: a b\r\n\r\n')
head('status-no-reason', 1, b'HTTP/1.1 204 \r\n\r\n')
head('status-no-space', 1, b'HTTP/1.1 204\r\n\r\n')
head('status-two-digits', 1, b'HTTP/1.1 20 OK\r\n\r\n')
head('status-099', 1, b'HTTP/1.0 099 Low\r\n\r\n')
head('status-100', 1, b'HTTP/1.1 100 Continue\r\nContent-Length: 4\r\n\r\n')
head('status-304', 1, b'HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\n')
head('head-response', 3, b'HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n')
head('close-delimited', 1, b'HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n')
head('too-many-fields', 0x10 | (2 << 5), b'GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nContent-Length: x\r\n\r\n')
head('fields-at-limit', 0x20, b'GET / HTTP/1.1\r\n' + b''.join(b'F%d: v\r\n' % i for i in range(50)) + b'\r\n')
head('limit-64-exact', 4, b'GET / HTTP/1.1\r\nX: ' + b'a' * 39 + b'\r\n\r\n', step=b'\x00')
head('limit-64-over', 4, b'GET / HTTP/1.1\r\nX: ' + b'a' * 40 + b'\r\n\r\n', step=b'\x00')
head('limit-200-trickle', 8, b'GET / HTTP/1.1\r\n' + b'X-Long: ' + b'b' * 150 + b'\r\nY: ' + b'c' * 100 + b'\r\n\r\n', step=b'\x02')
head('limit-1', 12, b'GET / HTTP/1.1\r\n\r\n')
head('fold-too-long', 1, b'HTTP/1.1 200 OK\r\nX: ' + b'a' * 3000 + b'\r\n ' + b'b' * 1200 + b'\r\n\r\n', step=b'\x3f')
head('long-value', 1, b'HTTP/1.1 200 OK\r\nDate: Wed, 16 Dec 2026 10:50:00 GMT\r\nX: ' + b'0123456789abcdef' * 20 + b'\r\n\r\n')
head('tab-value', 1, b'HTTP/1.1 200 OK\r\nX: a\tb\t\tcdefghijklmnop\tq\r\n\r\n')
head('near-names', 1, b'HTTP/1.1 200 OK\r\nTransfer_Encoding: chunked\r\nContent-Lengti: 5\r\nConnectioN: keep-alivE\r\n'
     b'Proxy-Connectiom: close\r\nConnection: Keep_Alive\r\nContent-Length: 1\r\n\r\n')
head('te-name-one-byte-off', 1, b'HTTP/1.1 200 OK\r\nTransfereEncoding: gziTEp , CHUNKED\r\n\r\n')
