// The engine's mutex registry: every lock is announced once with the names of
// its owner class and member, so engine tools can name what threads wait on.
#pragma once

#include <cstdint>
#include <string>

void KivRegisterMutex(void* mutex, const char* className, const char* memberName);

namespace vell {

struct MutexRegistration {
  const void* mutex = nullptr;
  std::string className;
  std::string memberName;
};

uint64_t MutexRegistrationCount();                  // registrations since start
uint64_t MutexRegistrationCount(const char* className, const char* memberName);
MutexRegistration LastMutexRegistration();

}  // namespace vell
