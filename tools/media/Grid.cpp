#include "tools/media/Grid.h"

namespace marovek {

// The last mark at or before the time; a time before every mark (or NaN) takes the first.
const Grid::Mark& Grid::mark(double at) const {
  const Mark* found = &marks.front();
  for (const auto& m : marks)
    if (m.t <= at) found = &m;
  return *found;
}

double Grid::beat(double at) const {
  const Mark& m = mark(at);
  return (at - m.t) * m.bpm / 60 + m.beat;
}

double Grid::time(double ofBeat) const {
  const Mark* found = &marks.front();
  for (const auto& m : marks)
    if (m.beat <= ofBeat) found = &m;
  return (ofBeat - found->beat) * 60 / found->bpm + found->t;
}

double Grid::bpm(double at) const { return mark(at).bpm; }

}  // namespace marovek
