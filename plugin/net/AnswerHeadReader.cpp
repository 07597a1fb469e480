#include "AnswerHeadReader.h"

bool AnswerHeadReader::Feed(char byte)
{
    if (byte == '\n') {
        // "200" cannot straddle a line break, so having seen it in any byte before
        // this LF is the same as finding it in the whole text received so far.
        if (codeSeen) accepted = true;
        const bool blankLine = !lineHasText;
        lineHasText = false;
        previous[0] = previous[1];
        previous[1] = byte;
        return blankLine;
    }
    if (byte != '\r') lineHasText = true;
    if (previous[0] == '2' && previous[1] == '0' && byte == '0') codeSeen = true;
    previous[0] = previous[1];
    previous[1] = byte;
    return false;
}
