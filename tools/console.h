// What both programs do on the console besides their own messages: what
// start-up comes to, a one-line complaint on standard error, and the
// one-character pause.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "fat16.h"

// The console text of the image's opening and formatting, shown as the
// library tells each step.
inline void print_start_event(fat16::StartEvent event) {
    using fat16::StartEvent;
    switch (event) {
        case StartEvent::OPEN_FAILED:
            std::printf("Open file %s failed!\n", fat16::IMAGE_NAME);
            break;
        case StartEvent::CREATING:
            std::printf("make fat16.img in progress!\n");
            break;
        case StartEvent::CREATE_PROGRESS:
            std::printf("#");
            break;
        case StartEvent::CREATE_FAILED:
            std::printf("\nOpen file %s failed!\n", fat16::IMAGE_NAME);
            break;
        case StartEvent::CREATED:
            std::printf("\nmake fat16.img complete\n");
            break;
        case StartEvent::FORMATTED:
            std::printf("\nauto format\n");
            break;
    }
}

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
