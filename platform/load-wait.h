#pragma once

// How long a load of the mail store waits for another load, or another
// writer, to finish with the store: loads of the store follow one another,
// and one that cannot have it in this time writes nothing.
constexpr unsigned long kLoadWaitMs = 10UL * 60 * 1000;

// A load that has waited this long says so, once: the registry tells the
// WaitNote it was given (registry.h), and the program prints the note.
constexpr unsigned long kLoadWaitNoteMs = 1000;
