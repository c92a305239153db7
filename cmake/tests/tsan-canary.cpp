// Two threads bump one counter with nothing ordering them: a data race the
// thread sanitizer must report (its check passes on that report).
#include <thread>

int main() {
  int counter = 0;
  std::thread other([&counter] {
    for (int i = 0; i < 1000; ++i) ++counter;
  });
  for (int i = 0; i < 1000; ++i) ++counter;
  other.join();
  return counter > 0 ? 0 : 1;
}
