#include "AnswerHeadReader.h"

bool AnswerHeadReader::Feed(char byte)
{
    if (byte == '\n') {
        // "200" cannot straddle a line break, so having seen it in any byte before
        // this LF is the same as finding it in the whole text received so far.
        if (codeSeen_) accepted_ = true;
        const bool blankLine = !lineHasText_;
        lineHasText_ = false;
        previous_[0] = previous_[1];
        previous_[1] = byte;
        return blankLine;
    }
    if (byte != '\r') lineHasText_ = true;
    if (previous_[0] == '2' && previous_[1] == '0' && byte == '0') codeSeen_ = true;
    previous_[0] = previous_[1];
    previous_[1] = byte;
    return false;
}
