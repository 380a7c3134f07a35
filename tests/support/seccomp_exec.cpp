// Runs a command under a system call filter like the one a unit's
// SystemCallFilter=, RestrictAddressFamilies= and MemoryDenyWriteExecute= set
// up, for tests that check a service lives within its sandbox:
//
//   natsapi_seccomp_exec ALLOWED_FILE FAMILIES -- COMMAND [ARGS...]
//
// ALLOWED_FILE holds the allowed system calls by name, one a line (names this
// architecture does not have are skipped); FAMILIES the allowed socket
// families as numbers, comma-separated. Any other call kills the process
// (stricter than a unit that sets SystemCallErrorNumber=), a socket of another
// family fails with EAFNOSUPPORT, and a mapping both writable and executable
// with EPERM, as under the service manager. Only this architecture's calls
// are allowed (SystemCallArchitectures=native).
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

[[noreturn]] void die(const std::string& what, int rc = 0) {
  std::fprintf(stderr, "seccomp_exec: %s%s%s\n", what.c_str(), rc != 0 ? ": " : "", rc != 0 ? std::strerror(-rc) : "");
  std::exit(125);
}

void add(scmp_filter_ctx ctx, std::uint32_t action, int nr, unsigned count, const scmp_arg_cmp* cmp) {
  if (const int rc = seccomp_rule_add_array(ctx, action, nr, count, cmp); rc != 0) {
    die("rule for " + std::to_string(nr), rc);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) die("usage: seccomp_exec ALLOWED_FILE FAMILIES -- COMMAND...");
  std::set<int> calls;
  std::ifstream in(argv[1]);
  if (!in) die(std::string("cannot read ") + argv[1]);
  for (std::string name; std::getline(in, name);) {
    if (name.empty()) continue;
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr != __NR_SCMP_ERROR && nr >= 0) calls.insert(nr);
  }
  std::set<int> families;
  std::istringstream list(argv[2]);
  for (std::string f; std::getline(list, f, ',');) families.insert(std::atoi(f.c_str()));

  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_KILL_PROCESS);
  if (ctx == nullptr) die("seccomp_init");
  const int socketNr = seccomp_syscall_resolve_name("socket");
  const std::set<int> mapping = {seccomp_syscall_resolve_name("mmap"), seccomp_syscall_resolve_name("mprotect"),
                                 seccomp_syscall_resolve_name("pkey_mprotect")};
  for (const int nr : calls) {
    if (nr == socketNr) {
      for (int family = 0; family <= AF_MAX; ++family) {
        const scmp_arg_cmp cmp = SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family));
        add(ctx, families.count(family) != 0 ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EAFNOSUPPORT), nr, 1, &cmp);
      }
      const scmp_arg_cmp beyond = SCMP_A0(SCMP_CMP_GT, static_cast<scmp_datum_t>(AF_MAX));
      add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), nr, 1, &beyond);
    } else if (mapping.count(nr) != 0) {
      constexpr scmp_datum_t wx = PROT_WRITE | PROT_EXEC;
      for (const scmp_datum_t prot : {scmp_datum_t{0}, scmp_datum_t{PROT_WRITE}, scmp_datum_t{PROT_EXEC}}) {
        const scmp_arg_cmp cmp = SCMP_A2(SCMP_CMP_MASKED_EQ, wx, prot);
        add(ctx, SCMP_ACT_ALLOW, nr, 1, &cmp);
      }
      const scmp_arg_cmp both = SCMP_A2(SCMP_CMP_MASKED_EQ, wx, wx);
      add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 1, &both);
    } else {
      add(ctx, SCMP_ACT_ALLOW, nr, 0, nullptr);
    }
  }
  if (const int rc = seccomp_load(ctx); rc != 0) die("seccomp_load", rc);
  seccomp_release(ctx);
  ::execvp(argv[4], argv + 4);
  die(std::string("cannot run ") + argv[4], -errno);
}
