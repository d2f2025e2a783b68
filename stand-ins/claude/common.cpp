/*
 * Supplies random ids, clock readings, whole-file access and direct descriptor output. Every
 * random id draws on one generator that seeds itself at first use and has no lock, so calls must
 * not overlap between threads. The file helpers report failure through their return value, whereas
 * writeAll ends the whole process when a write fails.
 */
#include "common.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {

namespace {

    std::mt19937_64 &generator()
    {
        // Runs once, at the first call. The process id joins the seed so that runs side by side
        // differ even where random_device repeats its values.
        static std::mt19937_64 gen = [] {
            std::random_device device;
            std::seed_seq seq{ device(), device(), device(), device(), static_cast<unsigned>(getpid()) };
            return std::mt19937_64(seq);
        }();
        return gen;
    }

    std::string hex(int digits)
    {
        static const char *chars = "0123456789abcdef";
        std::string out;
        std::uniform_int_distribution<int> pick(0, 15);
        for (int i = 0; i < digits; ++i)
            out += chars[pick(generator())];
        return out;
    }

} // namespace

std::string uuid4()
{
    std::string s = hex(32);
    // Digit 12 is the version and digit 16 carries the variant bits 10xx, hence 8, 9, a or b. The
    // cuts below give groups of 8-4-4-4-12.
    s[12] = '4';
    static const char *variant = "89ab";
    s[16] = variant[std::uniform_int_distribution<int>(0, 3)(generator())];
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

std::string shortId(const std::string &prefix)
{
    return prefix + hex(24);
}

std::string isoNow()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Seconds and fraction come from one clock reading, so they agree: 1700000000123 splits into
    // 1700000000 and .123.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[40];
    std::snprintf(buf,
        sizeof buf,
        "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
        tm.tm_year + 1900,
        tm.tm_mon + 1,
        tm.tm_mday,
        tm.tm_hour,
        tm.tm_min,
        tm.tm_sec,
        static_cast<int>(ms % 1000));
    return buf;
}

long long nowMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string stateDir()
{
    const char *home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.stand-ins";
}

bool makeDirs(const std::string &path)
{
    if (path.empty())
        return false;
    std::string partial;
    std::stringstream parts(path);
    std::string part;
    // For "/a/b" getline yields an empty first part, which the loop skips; without this slash the
    // path would turn relative.
    if (path[0] == '/')
        partial = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty())
            continue;
        partial += part + "/";
        // Runs once per level, so a parent that is already there must count as success.
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

bool readFile(const std::string &path, std::string &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream buf;
    buf << in.rdbuf();
    out = buf.str();
    return true;
}

bool writeFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out << text;
    return static_cast<bool>(out);
}

void writeAll(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // The reader went away: nobody is listening any more, as with the real tool.
            std::_Exit(1);
        }
        // A short write moves on by what was taken: 4 of 10 bytes leaves 6 for the next turn.
        p += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace standin
