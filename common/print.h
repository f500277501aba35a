#pragma once

#include <ostream>
#include <string>

// printf to a stream, flushed at once: the tools run from batch jobs whose
// output goes to pipes and logs, and each line must appear when it happens.
void print(std::ostream& out, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// The text that print would write.
std::string formatted(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
