/*
 * Describes a small Python server that answers address and GAL queries from a table of rules, and
 * counts the requests it has logged. LookupPeerConfig starts nothing itself: Prepare fills the
 * server's folder with the program, its rules, the certificate and an empty log, and Command names
 * the interpreter call that uses them. Program and test share only that folder: the program
 * appends to the log before it answers, and LookupPeerRequestCount polls the log. The rules are
 * read once at start, and the log keeps growing while the server runs.
 */
#include "testsupport/LookupServers.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace gs::test {

namespace {

// Debian's interpreter (the package the tests list): the server's account
// may not reach one installed under another user's home.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kRequestsFile = "requests.log";

constexpr const char* kPeerProgram = R"PY(
import base64, hashlib, json, select, socket, ssl, struct, sys, threading, time, zlib

port, secret = int(sys.argv[1]), sys.argv[2]
with open(sys.argv[3]) as f:
    rules = json.load(f)
cert, requests = sys.argv[4], open(sys.argv[5], 'a', buffering=1)
lock = threading.Lock()

def note(kind, text):
    with lock:
        requests.write(kind + ' ' + text.decode('latin-1') + '\n')

def d_token(a):
    return base64.b64encode(hashlib.md5((secret + ':' + a).encode('latin-1')).digest()).decode()

def dext_token(a, t):
    square = ((t // 300) ** 2) & 0xffffffff
    if square >= 1 << 31:
        square -= 1 << 32
    return hashlib.sha1((str(square) + a + secret).encode('latin-1')).hexdigest()

def parse(text):
    fields = text.decode('latin-1').split(' ')
    tokens = dict(f.split('=', 1) for f in fields[1:] if '=' in f)
    now = int(time.time())
    fresh = any(dext_token(fields[0], now + k * 300) == tokens.get('dext') for k in (-1, 0, 1))
    return fields[0], tokens, fresh

def bind(family, kind, host):
    try:
        s = socket.socket(family, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        return s
    except OSError:
        return None

udp = [s for s in (bind(socket.AF_INET, socket.SOCK_DGRAM, '127.0.0.1'),
                   bind(socket.AF_INET6, socket.SOCK_DGRAM, '::1')) if s]
spoof = {socket.AF_INET: socket.socket(socket.AF_INET, socket.SOCK_DGRAM),
         socket.AF_INET6: socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)}

def answer(sock, sender, data):
    note('udp', data)
    address, tokens, fresh = parse(data)
    rule = rules.get('udp', {}).get(address, {'code': 3})
    if not fresh or tokens.get('d') != d_token(address):
        rule = {'code': 2}
    if 'code' not in rule and not rule.get('empty'):
        return
    text = b'' if rule.get('empty') else ('%s %d%s' % (rule.get('name', address), rule['code'],
                                                         rule.get('extra', ''))).encode('latin-1')
    out = spoof[sock.family] if rule.get('spoof') else sock
    threading.Timer(rule.get('delay', 0), lambda: out.sendto(text, sender)).start()

def serve_udp():
    while True:
        for sock in select.select(udp, [], [])[0]:
            data, sender = sock.recvfrom(65536)
            answer(sock, sender, data)

def read_exact(conn, count):
    data = b''
    while len(data) < count:
        piece = conn.recv(count - len(data))
        if not piece:
            raise EOFError()
        data += piece
    return data

def serve_gal(conn):
    try:
        conn = context.wrap_socket(conn, server_side=True)
        request = read_exact(conn, struct.unpack('<I', read_exact(conn, 4))[0])
        note('gal', request)
        address, tokens, fresh = parse(request)
        rule = rules.get('gal', {}).get(address, {'code': 3})
        if not fresh:
            rule = {'code': 2}
        time.sleep(rule.get('delay', 0))
        if rule.get('close'):
            return
        reply = ('%s %d' % (rule.get('name', address), rule['code'])).encode('latin-1')
        if 'text' in rule:
            reply += b' ' + zlib.compress(rule['text'].encode('latin-1'))
        elif 'hex' in rule:
            reply += b' ' + bytes.fromhex(rule['hex'])
        conn.sendall(struct.pack('<I', len(reply)) + reply)
    except Exception:
        pass
    finally:
        conn.close()

def accept(listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_gal, args=(conn,), daemon=True).start()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert)
for family, host in ((socket.AF_INET, '127.0.0.1'), (socket.AF_INET6, '::1')):
    listener = bind(family, socket.SOCK_STREAM, host)
    if listener:
        listener.listen(16)
        threading.Thread(target=accept, args=(listener,), daemon=True).start()
serve_udp()
)PY";

}  // namespace

TTestServer::TConfig LookupPeerConfig(const std::string& secret, const std::string& rules,
                                      const std::string& certFile) {
  TTestServer::TConfig config;
  config.Name = "lookup peer (python3)";
  // The strings are captured by value because the lambdas run after this function has returned.
  config.Prepare = [rules, certFile](TTestServer& s) {
    std::ofstream(s / "peer.py") << kPeerProgram;
    std::ofstream(s / "rules.json") << rules;
    std::ifstream in(certFile, std::ios::binary);
    std::ofstream(s / "peer.pem", std::ios::binary) << in.rdbuf();
    // Creates the log empty, so a count taken before the first request finds a file without lines;
    // the program itself only appends.
    std::ofstream(s / kRequestsFile).flush();
    // Copying through rdbuf() leaves the state of the input stream alone, so this is false when
    // certFile could not be opened.
    return static_cast<bool>(in);
  };
  config.Command = [secret](const TTestServer& s) {
    // The program reads its arguments by position: port, secret, rules, certificate, log. A change
    // of order here needs the same change in its sys.argv lines.
    return std::vector<std::string>{kPython,          s / "peer.py", std::to_string(s.Port()), secret,
                                    s / "rules.json", s / "peer.pem", s / kRequestsFile};
  };
  // Before it can answer, the interpreter has to start, import its modules and load the rules and
  // the certificate.
  config.ReadyTimeoutMs = 10000;
  return config;
}

// The count covers the whole log since the server started, so a test that wants only new requests
// must subtract an earlier count. It may exceed atLeast, or stay below it when the time runs out.
size_t LookupPeerRequestCount(TTestServer& peer, const std::string& prefix, size_t atLeast, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::ifstream in(peer / kRequestsFile, std::ios::binary);
    size_t count = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) ++count;
    // Tested after the reading, so even a timeout of 0 gives one full count, and atLeast 0 returns
    // without waiting.
    if (count >= atLeast || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace gs::test
