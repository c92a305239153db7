/*
 * Describes a Python web server that gives canned replies and logs what it received, and turns
 * that log back into request objects for the tests. Prepare writes the program, an empty reply
 * table and an empty log; the test then changes the table with SetPhoneSystemReplies and collects
 * requests with PhoneSystemRequests, which also empties the log. The two processes meet only in
 * these files, and the program opens both again for every request, so they can be replaced or
 * emptied while it runs. The log's line format is a contract between the program and
 * ReadPhoneRequests.
 */
#include "testsupport/PhoneSystemServers.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace gs::test {

namespace {

// Debian's interpreter and its lxml (the packages the tests list): the
// server's account may not reach one installed under another user's home.
constexpr const char* kPhonePeerPython = "/usr/bin/python3";
constexpr const char* kPhoneRequestsFile = "requests.log";
constexpr const char* kPhoneRepliesFile = "replies.json";

// Recorder adds to the head only what is read by readline, which is how http.server takes the
// request line and headers; the body goes through read and stays out. One connection carries one
// request, so heads do not mix. A SOAPAction of "X ver=1 getUser" gives the key "axl getUser";
// without one, GET /a?b=1 gives "GET /a". The lock keeps the lines of one request together, and
// they are written before the reply, so a client that has its answer is already in the log.
// Comments in the XML have no string tag and are skipped.
constexpr const char* kPhonePeerProgram = R"PY(
import http.server, json, socketserver, ssl, sys, threading
from lxml import etree

port, replies_file, cert, requests_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
lock = threading.Lock()

class Recorder:
    # Keeps the bytes of the request head as they came off the wire.
    def __init__(self, f):
        self.f, self.head = f, bytearray()
    def readline(self, *args):
        line = self.f.readline(*args)
        self.head += line
        return line
    def read(self, *args):
        return self.f.read(*args)
    def __getattr__(self, name):
        return getattr(self.f, name)

def hexed(data):
    return data.hex() if data else '-'

class Handler(http.server.BaseHTTPRequestHandler):
    def setup(self):
        super().setup()
        self.rfile = Recorder(self.rfile)

    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else b''
        action = (self.headers.get('SOAPAction') or '').strip().strip('"')
        path = self.path.split('?', 1)[0]
        key = 'axl ' + action.split(' ')[-1] if action else self.command + ' ' + path
        lines = ['request ' + self.command + ' ' + hexed(self.path.encode('latin-1')),
                 'head ' + hexed(bytes(self.rfile.head)), 'body ' + hexed(body)]
        if body:
            try:
                root = etree.fromstring(body)
                lines.append('parsed 1')
                for e in root.iter():
                    if isinstance(e.tag, str):
                        text = (e.text or '').strip()
                        lines.append('value ' + etree.QName(e).localname + ' ' + hexed(text.encode('utf-8')))
            except etree.XMLSyntaxError:
                lines.append('parsed 0')
        lines.append('end')
        with lock:
            with open(requests_file, 'a') as f:
                f.write('\n'.join(lines) + '\n')
        try:
            with open(replies_file) as f:
                reply = json.load(f).get(key)
        except (OSError, ValueError):
            reply = None
        status, data = (reply.get('status', 200), reply.get('body', '').encode('utf-8')) if reply else (404, b'')
        if reply and 'file' in reply:
            with open(reply['file'], 'rb') as f:
                data = f.read()
        self.send_response(status)
        self.send_header('Content-Type', 'text/xml; charset=utf-8')
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = answer

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(('127.0.0.1', port), Handler)
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert)
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

// Undoes the program's hexed(): "4869" becomes "Hi", and "-" stands for empty data, which would
// otherwise leave a field missing from the line. std::stoi throws on text that is not hex, so pass
// only fields written by hexed().
std::string PhoneUnhex(const std::string& text) {
  if (text == "-") return std::string();
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

std::string PhoneLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Parses one block of lines per request. A request is added only at its "end" line, so a block
// still being written is not returned half filled.
std::vector<TPhoneSystemRequest> ReadPhoneRequests(const TTestServer& peer) {
  std::vector<TPhoneSystemRequest> requests;
  std::ifstream in(peer / kPhoneRequestsFile, std::ios::binary);
  TPhoneSystemRequest current;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kind, a, b;
    // Hex fields contain no blanks or line breaks, so splitting at blanks is enough; fields a line
    // does not have stay empty.
    fields >> kind >> a >> b;
    if (kind == "request") {
      // Starts afresh, or the Values of the previous request would carry over. A request without a
      // body has no "parsed" line and keeps Parsed false.
      current = TPhoneSystemRequest();
      current.Method = a;
      current.Target = PhoneUnhex(b);
    } else if (kind == "head") {
      current.Head = PhoneUnhex(a);
    } else if (kind == "body") {
      current.Body = PhoneUnhex(a);
    } else if (kind == "parsed") {
      current.Parsed = a == "1";
    } else if (kind == "value") {
      current.Values.emplace_back(a, PhoneUnhex(b));
    } else if (kind == "end") {
      requests.push_back(current);
    }
  }
  return requests;
}

}  // namespace

std::string TPhoneSystemRequest::Header(const std::string& name) const {
  std::istringstream lines(Head);
  // The colon belongs to the comparison, so "Host" does not match a longer name such as
  // "Hostname:".
  const std::string wanted = PhoneLower(name) + ":";
  for (std::string line; std::getline(lines, line);) {
    // Header lines end in CR LF and getline removes only the LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (PhoneLower(line.substr(0, wanted.size())) != wanted) continue;
    // For "Content-Length: 12" the name and colon take 15 characters, the search skips the blank,
    // and "12" is returned. An empty value and a missing header both give an empty string.
    const size_t value = line.find_first_not_of(' ', wanted.size());
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return std::string();
}

// Unlike Header, this compares letter case exactly. Elements without text give empty strings, so
// the size of the result is the number of such elements.
std::vector<std::string> TPhoneSystemRequest::ValuesOf(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [tag, text] : Values)
    if (tag == name) out.push_back(text);
  return out;
}

TTestServer::TConfig PhoneSystemPeerConfig(const std::string& certFile) {
  TTestServer::TConfig config;
  config.Name = "phone-system stand-in (python3)";
  config.Prepare = [certFile](TTestServer& s) {
    std::ofstream(s / "peer.py") << kPhonePeerProgram;
    // With an empty table every request gets 404 until the test sets replies.
    std::ofstream(s / kPhoneRepliesFile) << "{}";
    std::ofstream(s / kPhoneRequestsFile).flush();
    if (certFile.empty()) return true;
    std::ifstream in(certFile, std::ios::binary);
    std::ofstream(s / "peer.pem", std::ios::binary) << in.rdbuf();
    return static_cast<bool>(in);
  };
  // Only the choice of TLS is kept, as the program loads the copy in its own folder. For plain
  // HTTP an empty argument holds the certificate's place, so the log's path stays the fourth
  // argument.
  config.Command = [tls = !certFile.empty()](const TTestServer& s) {
    return std::vector<std::string>{kPhonePeerPython, s / "peer.py", std::to_string(s.Port()), s / kPhoneRepliesFile,
                                    tls ? s / "peer.pem" : std::string(), s / kPhoneRequestsFile};
  };
  config.ReadyTimeoutMs = 10000;
  return config;
}

// The text is not checked here: if it is not valid JSON, the program treats it like a missing
// reply and answers 404.
bool SetPhoneSystemReplies(const TTestServer& peer, const std::string& replies) {
  // Through a new file and a rename, so the stand-in never reads half of it.
  const std::string temp = peer / "replies.new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << replies;
    if (!out) return false;
  }
  return std::rename(temp.c_str(), (peer / kPhoneRepliesFile).c_str()) == 0;
}

std::string JSONText(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fall under
  // the control character test; this way UTF-8 passes unchanged.
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::vector<TPhoneSystemRequest> PhoneSystemRequests(const TTestServer& peer, size_t atLeast, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::vector<TPhoneSystemRequest> requests = ReadPhoneRequests(peer);
    if (requests.size() >= atLeast || std::chrono::steady_clock::now() >= deadline) {
      // Emptied on a timeout as well, so the next call counts from zero again.
      ClearPhoneSystemRequests(peer);
      return requests;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ClearPhoneSystemRequests(const TTestServer& peer) {
  // The program appends through a newly opened file each time, so its next block starts at the
  // beginning of the emptied log.
  std::ofstream(peer / kPhoneRequestsFile, std::ios::binary | std::ios::trunc).flush();
}

}  // namespace gs::test
