# Test proxies: an HTTP proxy that tunnels CONNECT (optionally asking for Basic credentials) and a
# SOCKS5 proxy (optionally with user and password, or answering with a fixed error code). Every
# request is appended to a log file. Prints its port on the first line.
import base64, select, socket, socketserver, sys, threading

args = sys.argv[1:]
kind = args.pop(0)
log_path = args.pop(0)
auth = challenge = None
rep = None
while args:
    a = args.pop(0)
    if a == '--auth':
        auth = args.pop(0)
    elif a == '--challenge':
        challenge = args.pop(0)
    elif a == '--rep':
        rep = int(args.pop(0))
lock = threading.Lock()

def log(line):
    with lock:
        with open(log_path, 'a') as f:
            f.write(line.replace('\r\n', '|') + '\n')

def pipe(a, b):
    socks = [a, b]
    while True:
        r, _, _ = select.select(socks, [], [], 20)
        if not r:
            return
        for s in r:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)

def recv_exact(s, n):
    out = b''
    while len(out) < n:
        d = s.recv(n - len(out))
        if not d:
            raise EOFError()
        out += d
    return out

class HttpProxy(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        head = b''
        while b'\r\n\r\n' not in head:
            d = s.recv(4096)
            if not d:
                return
            head += d
        text = head.decode('latin-1')
        log(text)
        lines = text.split('\r\n')
        method, target, _ = lines[0].split(' ')
        headers = {}
        for l in lines[1:]:
            if ':' in l:
                k, v = l.split(':', 1)
                headers[k.strip().lower()] = v.strip()
        if auth is not None:
            want = 'Basic ' + base64.b64encode(auth.encode()).decode()
            if headers.get('proxy-authorization') != want:
                body = b'credentials needed'
                hdr = 'HTTP/1.1 407 Proxy Authentication Required\r\n'
                if challenge != '':
                    hdr += 'Proxy-Authenticate: %s\r\n' % (challenge or 'Basic realm="test"')
                hdr += 'Content-Length: %d\r\n\r\n' % len(body)
                s.sendall(hdr.encode() + body)
                return
        if method != 'CONNECT':
            s.sendall(b'HTTP/1.1 405 No\r\nContent-Length: 0\r\n\r\n')
            return
        host, port = target.rsplit(':', 1)
        try:
            t = socket.create_connection((host, int(port)), timeout=5)
        except OSError:
            s.sendall(b'HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n')
            return
        s.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
        pipe(s, t)
        t.close()

class Socks5(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        try:
            ver, n = recv_exact(s, 2)
            methods = recv_exact(s, n)
            if auth is not None and 2 in methods:
                s.sendall(b'\x05\x02')
                v, ulen = recv_exact(s, 2)
                user = recv_exact(s, ulen).decode()
                plen = recv_exact(s, 1)[0]
                pw = recv_exact(s, plen).decode()
                ok = user + ':' + pw == auth
                log('auth %s %s' % (user, 'ok' if ok else 'bad'))
                s.sendall(b'\x01' + (b'\x00' if ok else b'\x01'))
                if not ok:
                    return
            elif auth is not None:
                s.sendall(b'\x05\xff')
                return
            else:
                s.sendall(b'\x05\x00')
            ver, cmd, rsv, atyp = recv_exact(s, 4)
            if atyp == 1:
                host = socket.inet_ntop(socket.AF_INET, recv_exact(s, 4))
            elif atyp == 4:
                host = socket.inet_ntop(socket.AF_INET6, recv_exact(s, 16))
            else:
                host = recv_exact(s, recv_exact(s, 1)[0]).decode()
            port = int.from_bytes(recv_exact(s, 2), 'big')
            log('connect %d %s %d' % (atyp, host, port))
            if rep is not None:
                s.sendall(bytes([5, rep, 0, 1, 0, 0, 0, 0, 0, 0]))
                return
            if host == 'localhost':
                host = '127.0.0.1'
            t = socket.create_connection((host, port), timeout=5)
            # A domain-name bound address exercises the variable-length reply.
            s.sendall(bytes([5, 0, 0, 3, 9]) + b'localhost' + b'\x00\x00')
            pipe(s, t)
            t.close()
        except EOFError:
            return

class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

srv = Server(('127.0.0.1', 0), HttpProxy if kind == 'http' else Socks5)
print(srv.server_address[1], flush=True)
srv.serve_forever()
