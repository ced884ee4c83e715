// What both programs do on the console besides their own messages: a
// one-line complaint on standard error, and the one-character pause.
#pragma once

#include <cstdarg>
#include <cstdio>

// Standard output is flushed first, so that the complaint follows what was
// printed before it.
[[gnu::format(printf, 2, 3)]] inline void complain(const char* program, const char* format, ...) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Waits for one character; the end of the input lets the program go on.
inline void pause_for_key() {
    std::fflush(stdout);
    char key = 0;
    (void)std::scanf("%c", &key);
}
