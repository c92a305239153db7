# A loopback stand-in for the online document converter: POST /convert-to
# with a multipart form of "format" and "data". It checks Content-Length
# against the body and answers with a text naming what it received:
# "converted <format> <upload name> <data length>". Mode "refuse" answers 500.
import sys
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, HTTPServer

port, mode = int(sys.argv[1]), sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "-1"))
        body = self.rfile.read(length) if length >= 0 else b""
        if mode == "refuse" or self.path != "/convert-to" or len(body) != length:
            self.send_error(500)
            return
        head = b"Content-Type: " + self.headers["Content-Type"].encode() + b"\r\n\r\n"
        form = BytesParser(policy=HTTP).parsebytes(head + body)
        fields = {}
        for part in form.iter_parts():
            fields[part.get_param("name", header="content-disposition")] = part
        data = fields["data"]
        answer = "converted %s %s %d" % (
            fields["format"].get_payload(decode=True).decode(),
            data.get_filename(),
            len(data.get_payload(decode=True)),
        )
        out = answer.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


HTTPServer(("127.0.0.1", port), Handler).serve_forever()
