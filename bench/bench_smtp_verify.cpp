// Recipient verification dialogues: 1,000 SMTP client sessions (greeting,
// EHLO, MAIL, RCPT answered 550, QUIT) against one loopback stub, by our
// probe (ProbeSMTPHost, which also logs every line it sends and receives)
// and by libesmtp running the same dialogue with the same stub (its message
// callback is never asked for data, as no recipient is accepted). Both sides
// open a new connection per dialogue; the stub counts the dialogues and the
// RCPT lines it answered, printed beside the times.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <libesmtp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchMain.h"
#include "plugin/UnitTable.h"
#include "smtp/SMTPUnit.h"

namespace {

constexpr int kDialogues = 1000;

// Answers by command word, one connection at a time (the clients are
// sequential): 220 greeting, 250 to EHLO, HELO and MAIL, 550 to RCPT, 221
// to QUIT, 250 to anything else.
class TStub {
public:
  TStub() {
    FListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (bind(FListener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(FListener, 64) == 0 &&
        getsockname(FListener, reinterpret_cast<sockaddr*>(&at), &len) == 0)
      Port = ntohs(at.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  ~TStub() {
    FStop = true;
    FThread.join();
    close(FListener);
  }
  uint16_t Port = 0;
  std::atomic<int64_t> Dialogues{0}, Refused{0};

private:
  void Serve() {
    while (!FStop) {
      pollfd p{FListener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(FListener, nullptr, nullptr);
      if (fd < 0) continue;
      Dialogue(fd);
      close(fd);
    }
  }
  static bool Send(int fd, const char* text) {
    const std::string line = std::string(text) + "\r\n";
    return send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
  }
  void Dialogue(int fd) {
    if (!Send(fd, "220 stub ESMTP")) return;
    std::string pending;
    char buffer[1024];
    for (;;) {
      const size_t end = pending.find("\r\n");
      if (end == std::string::npos) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
        continue;
      }
      std::string verb = pending.substr(0, 4);
      for (char& ch : verb) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      pending.erase(0, end + 2);
      if (verb == "QUIT") {
        ++Dialogues;
        Send(fd, "221 bye");
        return;
      }
      if (verb == "RCPT") {
        ++Refused;
        Send(fd, "550 5.1.1 no such user");
      } else if (verb == "DATA") {
        Send(fd, "554 no valid recipients");
      } else {
        Send(fd, "250 stub");
      }
    }
  }

  int FListener = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

TStub& Stub() {
  static TStub stub;
  return stub;
}

const char* NoData(void**, int* len, void*) {
  if (len) *len = 0;
  return nullptr;
}

int PeerDialogue(const std::string& hostPort) {
  smtp_session_t session = smtp_create_session();
  smtp_set_server(session, hostPort.c_str());
  smtp_set_hostname(session, "localhost");
  smtp_message_t message = smtp_add_message(session);
  smtp_set_reverse_path(message, "");
  smtp_set_messagecb(message, NoData, nullptr);
  smtp_recipient_t recipient = smtp_add_recipient(message, "bob@example.org");
  smtp_start_session(session);
  const smtp_status_t* status = smtp_recipient_status(recipient);
  const int code = status ? status->code : 0;
  smtp_destroy_session(session);
  return code;
}

void BM_VerifyDialogues(benchmark::State& state, bool ours) {
  TStub& stub = Stub();
  const std::string entry = "127.0.0.1:" + std::to_string(stub.Port);
  int64_t refusedAnswers = 0;
  for (auto _ : state) {
    for (int i = 0; i < kDialogues; ++i) {
      if (ours) {
        refusedAnswers +=
            gs::ProbeSMTPHost(entry, "<>", "<bob@example.org>", gs::dvtRCPT, nullptr) == gs::vrUnknown ? 1 : 0;
      } else {
        refusedAnswers += PeerDialogue(entry) == 550 ? 1 : 0;
      }
    }
  }
  state.counters["refused_answers"] = static_cast<double>(refusedAnswers);
  state.counters["dialogues"] = static_cast<double>(state.iterations() * kDialogues);
}

// Both sides must read the same answer from the same stub.
bool SameResults() {
  TStub& stub = Stub();
  const std::string entry = "127.0.0.1:" + std::to_string(stub.Port);
  const int64_t before = stub.Dialogues;
  const uint8_t ours = gs::ProbeSMTPHost(entry, "<>", "<bob@example.org>", gs::dvtRCPT, nullptr);
  const int peer = PeerDialogue(entry);
  std::printf("answers: ours %u (0 = does not exist), libesmtp %d; stub dialogues %lld, RCPT refused %lld\n", ours,
              peer, static_cast<long long>(stub.Dialogues - before), static_cast<long long>(stub.Refused.load()));
  return ours == gs::vrUnknown && peer == 550 && stub.Dialogues - before == 2;
}

}  // namespace

BENCHMARK_CAPTURE(BM_VerifyDialogues, verify_1000_ours, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifyDialogues, verify_1000_libesmtp, false)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return gs::bench::RunBenchmarks(argc, argv, SameResults); }
