#pragma once
// Running the Debian tools that read renderer output back (unzip, xmllint, pandoc, epubcheck, qpdf,
// pdftotext) on files in a temporary folder.
#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace tools {

struct Run {
    int status = -1;
    std::string output;
};

/// Runs a shell command, capturing standard output and error together.
inline Run run(const std::string& command) {
    Run r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

inline bool have(const std::string& program) { return run("command -v " + program).status == 0; }

/// The EPUB checker: Debian installs it as a jar that runs through binfmt, which a container may
/// lack, so it is started with java directly. Empty when it is not installed. One check lasts a few
/// seconds: the virtual machine's quick compiler and one collector thread do it in half the
/// processor time its defaults take.
inline std::string epubcheck() {
    if (run("test -f /usr/share/java/epubcheck.jar && command -v java").status == 0)
        return "java -XX:TieredStopAtLevel=1 -XX:+UseSerialGC -jar /usr/share/java/epubcheck.jar";
    return have("epubcheck") ? "epubcheck" : "";
}

/// Positions of each needle in order; true when all are found one after the other.
inline bool in_order(const std::string& haystack, std::initializer_list<std::string> needles) {
    std::size_t at = 0;
    for (const std::string& n : needles) {
        at = haystack.find(n, at);
        if (at == std::string::npos) return false;
        at += n.size();
    }
    return true;
}

}  // namespace tools
