#!/usr/bin/python3
"""Both ends of an upload, for the end-to-end tests of early answers.

  upload_peers.py origin [--tls CERT KEY]
      A raw HTTP/1.1 origin on 127.0.0.1 (a port of its own; "listening on
      PORT" goes to stderr). What it does depends on the request's path:
        /early-200        200 with a body at once, then reads the whole body
        /early-302        302 without a body at once, then reads the whole body
        /early-200-close  as /early-200, its answer saying "Connection: close"
        /early-204-close  204 saying "Connection: close", then reads the whole body
        /early-10         as /early-200 with an HTTP/1.0 status line
        /late-200         as /early-200, one second after the head came
        /break-200        200 at once, reads 1 MiB of the body, then resets
        /break-204        as /break-200 with a 204 (no body)
        /break-silent     reads 1 MiB of the body, then resets without answering
        /break-late-200   reads 1 MiB of the body, then answers 200 and resets
                          at once (the answer and the reset arrive together)
        /after-200        reads the whole body, then answers 200 with a body
        /after-200-slow   as /after-200, reading only one second after the head
      After each request one line goes to stdout:
        TARGET BYTES intact|corrupt
      (the bytes of the body it read, and whether they are the upload's).

  upload_peers.py clients PROXY_PORT CASE...
      Runs each CASE, one after the other, and prints one line for each:
      "STATUS BODY_BYTES", or "error NAME" when the client failed. A case is
      CLIENT,URL,SIZE[,OPTION...]; PROXY_PORT 0 means straight to the origin.
      CLIENT: requests, urllib3, httpx, http.client. OPTIONs: close (the
      client's Connection: close), chunked (a body of unknown length, sent
      in 4 KiB chunks), http10 (HTTP/1.0, http.client only), ca=FILE (the
      roots for an https URL, reached through a CONNECT tunnel), slow (the
      body in 64 KiB pieces, 20 ms apart).
      CLIENT halfclose: a raw socket that sends the whole request at once
      (with a length, or chunked), then ends its sending (shutdown SHUT_WR)
      and reads the answer to the end of the connection.

The body of SIZE bytes is a count in 4-byte big-endian words, so that a
missing or repeated piece anywhere is found.
"""
import array
import functools
import socket
import ssl
import struct
import sys
import threading
import time


@functools.lru_cache(maxsize=4)
def pattern(size):
    words = array.array('I', range((size + 3) // 4))
    if sys.byteorder == 'little':
        words.byteswap()
    return words.tobytes()[:size]


# Origin -------------------------------------------------------------------

def read_head(conn, buf):
    while b'\r\n\r\n' not in buf:
        got = conn.recv(65536)
        if not got:
            return None, buf
        buf += got
    head, _, rest = buf.partition(b'\r\n\r\n')
    return head.decode('latin-1'), rest


def read_body(conn, head, rest, limit=None):
    """The body as framed by the head; at most `limit` bytes of it."""
    fields = {}
    for line in head.split('\r\n')[1:]:
        name, _, value = line.partition(':')
        fields[name.strip().lower()] = value.strip()
    body = bytearray()
    buf = bytearray(rest)

    def more():
        got = conn.recv(1 << 20)
        if not got:
            raise EOFError
        buf.extend(got)

    try:
        if 'chunked' in fields.get('transfer-encoding', '').lower():
            while limit is None or len(body) < limit:
                while b'\r\n' not in buf:
                    more()
                line, _, tail = bytes(buf).partition(b'\r\n')
                size = int(line.split(b';')[0], 16)
                del buf[:len(line) + 2]
                if size == 0:
                    while not bytes(buf).startswith(b'\r\n') and b'\r\n\r\n' not in buf:
                        more()
                    break
                while len(buf) < size + 2:
                    more()
                body += buf[:size]
                del buf[:size + 2]
        else:
            length = int(fields.get('content-length', '0'))
            if limit is not None:
                length = min(length, limit)
            body += buf[:length]
            while len(body) < length:
                got = conn.recv(min(1 << 20, length - len(body)))
                if not got:
                    break
                body += got
    except (EOFError, OSError):
        pass
    return bytes(body)


ANSWERS = {
    '/early-200': b'HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\naccepted',
    '/early-302': b'HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n',
    '/early-200-close': b'HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 8\r\n\r\naccepted',
    '/early-204-close': b'HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n',
    '/early-10': b'HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\naccepted',
    '/break-200': b'HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\naccepted',
    '/break-204': b'HTTP/1.1 204 No Content\r\n\r\n',
    '/break-silent': b'',
    '/after-200': b'HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nreceived',
    '/break-late-200': b'HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\naccepted',
    '/after-200-slow': b'HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nreceived',
}
BREAKS = ('/break-200', '/break-204', '/break-silent', '/break-late-200')
LATE = ('/after-200', '/after-200-slow', '/break-late-200')

lock = threading.Lock()


def serve(conn):
    try:
        head, rest = read_head(conn, b'')
        if head is None:
            return
        target = head.split(' ')[1]
        target = target[target.find('/', target.find('//') + 2):] if '//' in target else target
        path = target.partition('?')[0]
        if path in ('/late-200', '/after-200-slow'):
            time.sleep(1)
        answer = ANSWERS.get(path, ANSWERS['/early-200'])
        late = path in LATE
        if not late:
            conn.sendall(answer)
        breaks = path in BREAKS
        body = read_body(conn, head, rest, 1 << 20 if breaks else None)
        with lock:
            print(target, len(body), 'intact' if body == pattern(len(body)) else 'corrupt', flush=True)
        if late:
            conn.sendall(answer)
        if breaks:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    finally:
        conn.close()


def origin(args):
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(64)
    context = None
    if args and args[0] == '--tls':
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args[1], args[2])
    print('listening on', listener.getsockname()[1], file=sys.stderr, flush=True)
    while True:
        conn, _ = listener.accept()

        def run(c=conn):
            if context is not None:
                try:
                    c = context.wrap_socket(c, server_side=True)
                except (ssl.SSLError, OSError):
                    c.close()
                    return
            serve(c)

        threading.Thread(target=run, daemon=True).start()


# Clients ------------------------------------------------------------------

def pieces(body, size):
    for i in range(0, len(body), size):
        yield body[i:i + size]


class Slow:
    """A body of known length that comes in 64 KiB pieces, 20 ms apart."""

    def __init__(self, body):
        self.body = body

    def __len__(self):
        return len(self.body)

    def __iter__(self):
        for i in range(0, len(self.body), 65536):
            yield self.body[i:i + 65536]
            time.sleep(0.02)


def one(proxy, spec):
    client, url, size, *options = spec.split(',')
    size = int(size)
    options = dict((o.split('=', 1) + [''])[:2] for o in options)
    body = pattern(size)
    headers = {'Connection': 'close'} if 'close' in options else {}
    if 'chunked' in options:
        data = pieces(body, 4096)
    elif 'slow' in options:
        data = Slow(body)
    else:
        data = body
    ca = options.get('ca') or True
    proxy_url = 'http://127.0.0.1:%d' % proxy if proxy else None
    if client == 'requests':
        import requests
        proxies = {'http': proxy_url, 'https': proxy_url} if proxy else {'http': None, 'https': None}
        with requests.Session() as s:
            s.trust_env = False
            r = s.post(url, data=data, headers=headers, proxies=proxies, verify=ca, timeout=60)
            return '%d %d' % (r.status_code, len(r.content))
    if client == 'urllib3':
        import urllib3
        kw = dict(timeout=60, retries=False)
        if ca is not True:
            kw['ca_certs'] = ca
        pool = urllib3.ProxyManager(proxy_url, **kw) if proxy else urllib3.PoolManager(**kw)
        r = pool.request('POST', url, body=data, headers=headers, chunked='chunked' in options, redirect=False)
        return '%d %d' % (r.status, len(r.data))
    if client == 'httpx':
        import httpx
        with httpx.Client(proxies=proxy_url, verify=ca, timeout=60, trust_env=False) as c:
            r = c.post(url, content=data, headers=headers)
            return '%d %d' % (r.status_code, len(r.content))
    if client == 'http.client':
        import http.client
        import urllib.parse
        u = urllib.parse.urlsplit(url)
        c = http.client.HTTPConnection('127.0.0.1', proxy or u.port, timeout=60)
        if 'http10' in options:
            # http.client names the host only in its HTTP/1.1 requests.
            c._http_vsn, c._http_vsn_str = 10, 'HTTP/1.0'
            headers['Host'] = u.netloc
        c.request('POST', url if proxy else u.path + ('?' + u.query if u.query else ''), body=data, headers=headers,
                  encode_chunked='chunked' in options)
        r = c.getresponse()
        return '%d %d' % (r.status, len(r.read()))
    if client == 'halfclose':
        return half_close(proxy, url, body, 'chunked' in options)
    raise ValueError(client)


def half_close(proxy, url, body, chunked):
    import urllib.parse
    u = urllib.parse.urlsplit(url)
    target = url if proxy else u.path + ('?' + u.query if u.query else '')
    head = 'POST %s HTTP/1.1\r\nHost: %s\r\n' % (target, u.netloc)
    if chunked:
        data = b''.join(b'%x\r\n' % len(p) + p + b'\r\n' for p in pieces(body, 65536)) + b'0\r\n\r\n'
        head += 'Transfer-Encoding: chunked\r\n\r\n'
    else:
        data = body
        head += 'Content-Length: %d\r\n\r\n' % len(body)
    s = socket.create_connection(('127.0.0.1', proxy or u.port), timeout=60)
    s.sendall(head.encode() + data)
    s.shutdown(socket.SHUT_WR)
    got = b''
    while True:
        more = s.recv(65536)
        if not more:
            break
        got += more
    s.close()
    head, _, rest = got.partition(b'\r\n\r\n')
    if not head:
        raise EOFError('no answer')
    return '%s %d' % (head.split(b' ')[1].decode(), len(rest))


def clients(args):
    proxy = int(args[0])
    for spec in args[1:]:
        try:
            print(one(proxy, spec), flush=True)
        except Exception as e:  # the outcome is the line; what failed goes to stderr
            print('error', type(e).__name__, flush=True)
            print(spec, repr(e), file=sys.stderr, flush=True)


if __name__ == '__main__':
    {'origin': origin, 'clients': clients}[sys.argv[1]](sys.argv[2:])
