#pragma once
// The values chunk 0xBFDA: the values of one data block in the order of its
// form's fields, without names or types (the form travels separately). Clips,
// output presets and geometry objects keep their values in it.
//
// Two readers: the direct one reads values with the form they were written
// with; the converting one reads them with the saved form and places each
// into the current form's field of the same name, converting between types
// where a conversion exists.
//
// Writers take a file or null: with null they return the size in bytes of
// what they would write, else 1, or 0 at the first short write. Readers
// return 1, or 0 after a short read or a count that does not fit its chunk.

#include "kldatablock.h"

#include <cstdint>
#include <cstdio>

struct KLProject;
struct KLTrack;

enum : uint16_t {
  KL_CHUNK_VALUES = 0xBFDA,
  KL_CHUNK_INPUTS = 0xCF46,
  KL_CHUNK_DATASET = 0xCF40,
  KL_CHUNK_UNICOLOR = 0xCF44,
  KL_CHUNK_CURVES3 = 0xCF49,
};

// How a track travels in files: -9 for the previous-track marker, -1 for
// none, else its index counted from the bottom of its project.
constexpr int32_t KL_TRACK_INDEX_PREVIOUS = -9;
int32_t KLTrackFileIndex(const KLTrack* track);
KLTrack* KLTrackFromFileIndex(const KLProject* project, int32_t index);

int64_t KLDataBlockWrite(FILE* f, const KLDataForm* form, const KLDataBlock* block);
// `block` is a fresh block of `form`. `project` (may be null) resolves
// geometry numbers and track indices and receives error lines; without it
// geometry references stay numbers.
int KLDataBlockRead(FILE* f, const KLDataForm* form, KLDataBlock* block, KLProject* project);
int KLDataBlockReadConverting(FILE* f, const KLDataForm* saved, const KLDataForm* form,
                              KLDataBlock* block, KLProject* project);

int64_t KLDataInputsWrite(FILE* f, const KLInputList* list);
int64_t KLDatasetWrite(FILE* f, const KLDataset* set);
int64_t KLUnicolorWrite(FILE* f, const KLUnicolor* value);
// Clears both curves, then reads 0xCF44, or a plain curve chunk into the first
// curve.
int KLUnicolorRead(FILE* f, KLUnicolor* value);
int64_t KLCurveTripleWrite(FILE* f, const KLCurveTriple* value);
int KLCurveTripleRead(FILE* f, KLCurveTriple* value);
