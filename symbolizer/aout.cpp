// a.out symbol reading. Placeholder until the a.out reader is written: it
// reports that a.out images are not supported yet and loads nothing.
#include "symbols.h"

void read_aout_symbols(image_stream& stream, std::uint64_t offset) {
    (void)offset;
    report_bad_image(stream, "a.out images are not supported yet");
}
