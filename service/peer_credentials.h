#pragma once
// Who is at the other end of a Unix socket, as the kernel vouches for it (SO_PEERCRED), and
// who may use the rig: root, the daemon's own user, or a member of the group the daemon serves.
// The directory maps each connection gRPC knows (by its peer string) to the credentials taken
// when the daemon accepted it.

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vmx::service {

struct PeerCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

// SO_PEERCRED of a connected Unix socket; nullopt when the kernel gives none.
std::optional<PeerCredentials> ReadPeerCredentials(int fd);

// Whether `peer` may connect: root always, the daemon's user, and with a group a process whose
// primary or supplementary groups hold it (the supplementary ones from /proc/PID/status, read
// at accept time).
bool Admitted(const PeerCredentials& peer, uid_t ownUid, std::optional<gid_t> group);

// The peer string gRPC gives the calls of a connection handed over by its file descriptor.
std::string PeerNameOfFd(int fd);

class PeerDirectory {
  public:
    void Add(const std::string& peer, const PeerCredentials& credentials);
    std::optional<PeerCredentials> Find(const std::string& peer) const;

  private:
    mutable std::mutex mutex_;
    // A closed connection's descriptor is reused by the next accept, which replaces its entry.
    std::map<std::string, PeerCredentials, std::less<>> peers_;
};

}  // namespace vmx::service
