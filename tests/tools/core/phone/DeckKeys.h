// The keys of the deck object for the phone, in the order the phone reads them.
#pragma once

#include <string>
#include <vector>

namespace marovek::test {

inline const std::vector<std::string> DECK_KEYS = {
    "d",  "ok",    "wf",    "ob", "key",    "t",  "a",  "pos", "len", "play", "bpm",  "pa",
    "sp", "pitch", "range", "kl", "colors", "cx", "cp", "ks",  "bj",  "al",   "st",   "sx",
    "sg", "sl",    "sy",    "fb", "fa",     "fn", "nd", "fh",  "hm",  "uf",   "xf",   "pp",
    "bg", "bm",    "xr",    "as", "nc",     "dn", "ll", "eq",  "lp",  "wv",   "loops"};

}  // namespace marovek::test
