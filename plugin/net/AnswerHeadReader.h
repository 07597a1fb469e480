#pragma once

// Follows the head of an HTTP answer one byte at a time. The head ends at the first
// line that holds nothing but CR bytes (lines may end in CR LF or a bare LF). The answer
// counts as accepted once "200" stands anywhere in the head before one of its LFs:
// in the status code, but also in a length such as 1200 or a date.
// Keeps no text, so a server that sends an endless head costs no memory.
class AnswerHeadReader {
public:
    // Takes the next byte; true when it was the head's last byte.
    bool Feed(char byte);
    bool Accepted() const { return accepted; }

private:
    bool accepted = false;
    bool codeSeen = false;  // "200" among the bytes taken so far
    bool lineHasText = false;  // the current line holds a byte other than CR
    char previous[2] = {};  // the last two bytes taken
};
