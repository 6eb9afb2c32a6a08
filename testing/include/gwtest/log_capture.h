// The log capture of the tests: standard error is pointed at a private file for the life of the
// capture, so that whatever the code under test logs there (syslog with LOG_PERROR, a library's
// own log handler) can be read back, as often as needed. Components open their log towards
// standard error in a derived class (skyrelay/tests/log_capture.h, vboard_client.h).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace gwtest {

class LogCapture {
public:
    LogCapture()
    {
        char path[] = "/tmp/log-capture-XXXXXX";
        fd_ = mkostemp(path, O_CLOEXEC);
        unlink(path);
        fflush(stderr);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~LogCapture()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fd_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything written so far, with the "test: " identity of each syslog record removed.
    std::string text() const
    {
        fflush(stderr);
        std::string all;
        char buffer[4096];
        off_t offset = 0;
        for (;;) {
            ssize_t n = pread(fd_, buffer, sizeof buffer, offset);
            if (n <= 0)
                break;
            all.append(buffer, static_cast<size_t>(n));
            offset += n;
        }
        std::string out;
        const std::string prefix = "test: ";
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find('\n', pos);
            std::string line = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
            if (line.compare(0, prefix.size(), prefix) == 0)
                line.erase(0, prefix.size());
            out += line;
            pos = end == std::string::npos ? all.size() : end + 1;
        }
        return out;
    }
    // The lines written so far (identity removed, no line ends).
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::string all = text();
        std::size_t pos = 0;
        while (pos < all.size()) {
            std::size_t end = all.find('\n', pos);
            if (end == std::string::npos)
                end = all.size();
            result.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
        return result;
    }
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }
    // Forgets what was written so far.
    void clear() const
    {
        fflush(stderr);
        if (ftruncate(fd_, 0) != 0)
            return;
        lseek(fd_, 0, SEEK_SET);
    }

private:
    int fd_ = -1;
    int saved_ = -1;
};

}  // namespace gwtest
