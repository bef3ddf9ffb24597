// The modem-state byte: four line states and four change marks, laid out as
// the modem-state value of a com-port control report.
#include <sys/ioctl.h>

#include "connect/connect.h"

uint8_t FirstModemStateSent = 0;

namespace {

struct line_bit {
    int tiocm;      // the modem line
    uint8_t state;  // its state bit; the change bit is state >> 4
};
constexpr line_bit kLines[] = {
    {TIOCM_CD, 0x80},
    {TIOCM_RI, 0x40},
    {TIOCM_DSR, 0x20},
    {TIOCM_CTS, 0x10},
};
constexpr uint8_t kStateBits = 0xF0;
constexpr uint8_t kChangeBits = 0x0F;

}  // namespace

uint8_t GetModemState(int fd, uint8_t previous) {
    int lines = 0;
    // Lines that can not be read are reported as they were, unchanged.
    if (ioctl(fd, TIOCMGET, &lines) != 0) return previous & kStateBits;
    uint8_t state = 0;
    for (const line_bit &l : kLines)
        if (lines & l.tiocm) state |= l.state;
    if (!FirstModemStateSent) {
        FirstModemStateSent = 1;
        return state | kChangeBits;
    }
    uint8_t changed = (state ^ previous) & kStateBits;
    return state | static_cast<uint8_t>(changed >> 4);
}
