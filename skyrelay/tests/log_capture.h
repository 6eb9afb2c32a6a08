// Captures skyrelay's log records: the log is opened with LOG_PERROR and standard error is
// pointed at a private file for the life of the capture.
#pragma once

#include "logr.h"

#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

class LogCapture {
public:
    explicit LogCapture(unsigned level = 7)
    {
        char path[] = "/tmp/skyrelay-log-XXXXXX";
        fd = mkostemp(path, O_CLOEXEC);
        unlink(path);
        saved = dup(2);
        dup2(fd, 2);
        open_log("test", level, LOG_PERROR, LOG_LOCAL1);
    }
    ~LogCapture()
    {
        dup2(saved, 2);
        close(saved);
        close(fd);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far, with the "test: " identity of each record removed.
    std::string text() const
    {
        std::string all;
        char buffer[4096];
        off_t offset = 0;
        for (;;) {
            ssize_t n = pread(fd, buffer, sizeof buffer, offset);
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
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }
    void clear() const
    {
        if (ftruncate(fd, 0) != 0)
            return;
        lseek(fd, 0, SEEK_SET);
    }

private:
    int fd = -1;
    int saved = -1;
};
