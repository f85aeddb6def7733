/*
 * Takes the kernel's credentials for an accepted socket and decides from them whether that peer
 * may connect. The cheap uid and primary group tests come first, and /proc is read only when they
 * don't settle it. The directory locks around each access and returns copies.
 */
#include "service/peer_credentials.h"

#include <sys/socket.h>

#include <fstream>
#include <sstream>

namespace vmx::service {

std::optional<PeerCredentials> ReadPeerCredentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.uid, credentials.gid, credentials.pid};
}

namespace {

// A status file that doesn't open yields no lines, so a process that has exited counts as outside
// the group. "Groups: 4 27" with group 27 matches on the second number.
bool InSupplementaryGroups(pid_t pid, gid_t group) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Groups:", 0) != 0) continue;
        std::istringstream groups(line.substr(7));
        unsigned long id = 0;
        while (groups >> id) {
            if (id == group) return true;
        }
        return false;
    }
    return false;
}

}  // namespace

bool Admitted(const PeerCredentials& peer, uid_t ownUid, std::optional<gid_t> group) {
    if (peer.uid == 0 || peer.uid == ownUid) return true;
    if (!group) return false;
    return peer.gid == *group || (peer.pid > 0 && InSupplementaryGroups(peer.pid, *group));
}

std::string PeerNameOfFd(int fd) {
    return "fd:" + std::to_string(fd);
}

void PeerDirectory::Add(const std::string& peer, const PeerCredentials& credentials) {
    std::lock_guard guard(mutex_);
    peers_[peer] = credentials;
}

std::optional<PeerCredentials> PeerDirectory::Find(const std::string& peer) const {
    std::lock_guard guard(mutex_);
    const auto it = peers_.find(peer);
    if (it == peers_.end()) return std::nullopt;
    return it->second;
}

}  // namespace vmx::service
