#include "vell/registry.h"

#include <map>
#include <mutex>

namespace {

// Only counts per name pair are kept: with no unregistration, a list of every
// mutex ever made would grow for the life of the process.
struct MutexRegistry {
  std::mutex mutex;  // guards everything below
  uint64_t count = 0;
  std::map<std::pair<std::string, std::string>, uint64_t> byName;
  vell::MutexRegistration last;
};

MutexRegistry& M() {
  static MutexRegistry* registry = new MutexRegistry;
  return *registry;
}

}  // namespace

void KivRegisterMutex(void* mutex, const char* className, const char* memberName) {
  MutexRegistry& m = M();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.count++;
  m.byName[{className, memberName}]++;
  m.last = {mutex, className, memberName};
}

namespace vell {

uint64_t MutexRegistrationCount() {
  std::lock_guard<std::mutex> lock(M().mutex);
  return M().count;
}

uint64_t MutexRegistrationCount(const char* className, const char* memberName) {
  std::lock_guard<std::mutex> lock(M().mutex);
  auto it = M().byName.find({className, memberName});
  return it == M().byName.end() ? 0 : it->second;
}

MutexRegistration LastMutexRegistration() {
  std::lock_guard<std::mutex> lock(M().mutex);
  return M().last;
}

}  // namespace vell
