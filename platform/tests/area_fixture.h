// A private area built by hand from a formatted image (no configuration
// loader needed), a private log sink, and bounded waits for child processes.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace fixture {

// Sets PORTSVC_AREA and PORTSVC_LOG to files in a fresh directory; img holds
// a formatted image that tests may change before write().
struct ImageArea {
    std::string dir, area, log;
    std::vector<uint8_t> img = std::vector<uint8_t>(AREA_SIZE);

    ImageArea() {
        char tmpl[] = "/tmp/psv-plat-XXXXXX";
        dir = mkdtemp(tmpl);
        area = dir + "/area";
        log = dir + "/log";
        setenv("PORTSVC_AREA", area.c_str(), 1);
        setenv("PORTSVC_LOG", log.c_str(), 1);
        area_unmap();
        area_format(img.data());
    }
    ~ImageArea() {
        area_unmap();
        unlink(area.c_str());
        unlink(log.c_str());
        rmdir(dir.c_str());
    }
    ser_shm_t *shm() { return reinterpret_cast<ser_shm_t *>(img.data()); }
    // Writes len bytes of img (all by default) as the area file.
    void write(size_t len = AREA_SIZE) {
        std::ofstream(area, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(img.data()), static_cast<std::streamsize>(len));
    }
    // Writes the image and maps it; area_map's result.
    int map() {
        write();
        return area_map(nullptr, 0);
    }
    // Text copied into the image's heap; its address in the area.
    uint32_t text(const char *s) {
        uint32_t a = heap_alloc(img.data(), strlen(s) + 1);
        if (a) memcpy(img.data() + (a - AREA_ADDR), s, strlen(s) + 1);
        return a;
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    void clear_log() const { unlink(log.c_str()); }
};

// Waits for pid with a bound; its wait status, or -1 (after killing it) on
// timeout.
inline int wait_child(pid_t pid, int timeout_ms = 10000) {
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return st;
        struct timespec ts = {0, 5 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Runs fn in a forked child and waits for it with a bound; the child's exit
// status (fn's result), or -1 when it did not end in time or died.
inline int in_child(const std::function<int()> &fn, int timeout_ms = 10000) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = wait_child(pid, timeout_ms);
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Whether anything is mapped at the area's address in this process.
inline bool address_mapped() {
    std::ifstream maps("/proc/self/maps");
    for (std::string l; std::getline(maps, l);)
        if (l.rfind("40000000-", 0) == 0) return true;
    return false;
}

}  // namespace fixture
