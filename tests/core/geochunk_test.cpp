// The geometry chunk: numbering, object and list chunks with their sizes,
// references through numbers after reading and copying, refused objects and
// the older object chunk.
#include "chunkcheck.h"
#include "core/klchunk.h"
#include "core/klgeochunk.h"
#include "geotest.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, so the id 0xBF11 becomes 11 BF, as in the files.
void put16(Bytes& b, uint16_t v)
{
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(Bytes& b, uint32_t v)
{
  for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
// The size in the header counts the six header bytes too: an empty body gives 6, a body of eight
// bytes 14.
Bytes chunk(uint16_t id, const Bytes& body)
{
  Bytes b;
  put16(b, id);
  put32(b, uint32_t(body.size() + 6));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The text is stored with its closing zero, so "Vv" makes a chunk of 6 + 2 + 1 = 9 bytes.
Bytes text(const std::string& s)
{
  Bytes body(s.begin(), s.end());
  body.push_back(0);
  return chunk(0xEF04, body);
}
// Lets the real curve writer produce the bytes for a curve with a single key, so the hand-built
// older chunks need not repeat its layout. The bytes are in out before the curve is cleared.
Bytes curve(double x, double y)
{
  KLCurve c{};
  c.components = 3;
  KLKfSet(&c, 0, 3, x, y, 0);
  Bytes out;
  EXPECT_TRUE(ChunkSizePassMatches([&](FILE* f) { return int64_t(KLCurveWrite(f, &c)); }, &out));
  KLCurveClear(&c);
  return out;
}

// Field indexes within two different forms: kComponents belongs to Group, kVertices and kClosed to
// Contour, which is why 3 occurs twice.
enum { kComponents = 3, kVertices = 4, kClosed = 3 };

class GeoChunkTest : public GeoTest {
protected:
  Bytes geometryBytes(KLProject* project)
  {
    // References are written as object numbers, so the numbers must be assigned before anything is
    // written.
    KLGeoNumberAll(project->geometry);
    Bytes out;
    EXPECT_TRUE(
        ChunkSizePassMatches([&](FILE* f) { return KLGeometryWrite(f, project->geometry); }, &out));
    return out;
  }
  // Reads a geometry chunk into a new project; its result.
  int readInto(const Bytes& bytes, KLProject* project)
  {
    // Stays -1 if the reader is not run, which differs from its answers 1 and 0.
    int r = -1;
    WithChunkFile(bytes, [&](FILE* f) { r = KLGeometryRead(f, project); });
    return r;
  }
  // Keeps the order of the project's list, so an index here matches the order in which the objects
  // were written.
  static std::vector<KLGeo*> objects(const KLProject* project)
  {
    std::vector<KLGeo*> out;
    for (KLGeo* g = project->geometry; g; g = g->next) out.push_back(g);
    return out;
  }
};

} // namespace

TEST_F(GeoChunkTest, EmptyGeometryIsAHeader)
{
  // The id 0xBF11 with its low byte first, then the size 6 for a header without a body.
  EXPECT_EQ(geometryBytes(p), (Bytes{0x11, 0xBF, 6, 0, 0, 0}));
  KLProject* q = KLProjectNew();
  EXPECT_EQ(readInto(geometryBytes(p), q), 1);
  EXPECT_EQ(q->geometry, nullptr);
  KLProjectFree(q);
}

TEST_F(GeoChunkTest, NumbersCarryTheReferences)
{
  KLGeo* a = group(0, 0);
  KLGeo* b = vertex(1, 2);
  KLGeo* c = vertex(3, 4);
  ASSERT_EQ(KLGeoGroupAdd(a, b), 1);
  ASSERT_EQ(KLGeoGroupAdd(a, c), 1);
  KLGeoSetParent(a, c, 0);
  b->display[1] = 1;
  // The flags deliberately disagree with display, which has its second entry set. Writing must
  // replace the first display bit with the second and leave KL_GEO_KEEP_SX alone.
  b->flags = KL_GEO_DISPLAY1 | KL_GEO_KEEP_SX;
  b->word = 0xABCD;
  // Numbers follow the list from 1, which leaves 0 free to mean no object.
  EXPECT_EQ(KLGeoNumberAll(p->geometry), 3u);
  EXPECT_EQ(a->number, 1u);
  EXPECT_EQ(c->number, 3u);

  // The group's components are a list chunk of two numbers.
  Bytes listBytes;
  ASSERT_TRUE(ChunkSizePassMatches(
      [&](FILE* f) {
        return KLGeoRefListWrite(f, KLDataGetGeoList(&a->cls->form, a->values, kComponents, 0));
      },
      &listBytes));
  // The size is 14 = 6 + 2 x 4, followed by the numbers of b and c, 2 and 3. No count is stored;
  // it follows from the size.
  EXPECT_EQ(listBytes, (Bytes{0x3C, 0xCF, 14, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  Bytes object;
  ASSERT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLGeoWrite(f, b); }, &object));
  EXPECT_EQ(b->flags, KL_GEO_DISPLAY2 | KL_GEO_KEEP_SX) << "saved flags follow the display flags";

  const Bytes bytes = geometryBytes(p);
  KLProject* q = KLProjectNew();
  ASSERT_EQ(readInto(bytes, q), 1);
  const auto read = objects(q);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(list(read[0], kComponents), (std::vector<KLGeo*>{read[1], read[2]}));
  EXPECT_EQ(read[2]->parent, read[0]);
  EXPECT_EQ(read[1]->parent, nullptr);
  EXPECT_EQ(read[1]->word, 0xABCDu);
  EXPECT_EQ(read[1]->display[1], 1);
  EXPECT_EQ(read[1]->display[0], 0);
  EXPECT_EQ(read[1]->project, q);
  // The transform pointers must lead into the values of the object that was read, not be left
  // unset.
  EXPECT_EQ(read[1]->position, KLDataCurve(&read[1]->cls->form, read[1]->values, 0, 0));
  EXPECT_STREQ(read[2]->name, c->name);
  EXPECT_EQ(world(read[2], 0).x, world(c, 0).x);
  // Writing what was read must give the same bytes, which also covers fields not compared one by
  // one above.
  EXPECT_EQ(geometryBytes(q), bytes);
  KLProjectFree(q);
}

TEST_F(GeoChunkTest, ParentNumbersThatNameNoObject)
{
  KLGeo* a = vertex(1, 1);
  KLGeo* b = vertex(2, 2);
  KLGeoNumberAll(p->geometry);
  Bytes first, second;
  ASSERT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLGeoWrite(f, a); }, &first));
  ASSERT_TRUE(ChunkSizePassMatches([&](FILE* f) { return KLGeoWrite(f, b); }, &second));
  // The parent field lies after the code, flags, number, word and name.
  auto setParent = [](Bytes& o, uint32_t n) {
    // Skips the object header of 6 bytes, the code chunk by its own size, then 12 bytes of flags,
    // number and word. With the code "Vv" that is 6 + 9 + 12 = 27, where the name chunk begins;
    // the parent follows it.
    const size_t at = 6 + (o[8] | o[9] << 8) + 12;
    const size_t name = o[at + 2] | o[at + 3] << 8;
    for (int k = 0; k < 4; ++k) o[at + name + k] = uint8_t(n >> (8 * k));
  };
  // With two objects the valid numbers are 1 and 2, so these stand for no parent, one past the end
  // and the largest possible value. The object is still read, just without a parent.
  for (uint32_t parent : {0u, 3u, 0xFFFFFFFFu}) {
    setParent(second, parent);
    KLProject* q = KLProjectNew();
    ASSERT_EQ(readInto(chunk(0xBF11, cat({first, second})), q), 1);
    ASSERT_EQ(objects(q).size(), 2u);
    EXPECT_EQ(objects(q)[1]->parent, nullptr) << parent;
    KLProjectFree(q);
  }
  setParent(second, 1);
  KLProject* q = KLProjectNew();
  ASSERT_EQ(readInto(chunk(0xBF11, cat({first, second})), q), 1);
  EXPECT_EQ(objects(q)[1]->parent, objects(q)[0]);
  KLProjectFree(q);
}

TEST_F(GeoChunkTest, RefusedObjectsAndDamagedNumbers)
{
  KLGeo* a = group(0, 0);
  KLGeo* b = vertex(1, 2);
  KLGeoGroupAdd(a, b);
  const Bytes good = geometryBytes(p);
  // Cuts the first object out of the chunk: the outer header takes bytes 0 to 5, and the object's
  // size stands at byte 8, after its id. What follows is the second object.
  Bytes ga(good.begin() + 6, good.begin() + 6 + (good[8] | good[9] << 8));
  Bytes gb(good.begin() + 6 + long(ga.size()), good.end());

  // A class code nobody has, and an object without a name.
  Bytes unknown = ga;
  // Byte 12 is the first letter of the class code, after the object's header and the code chunk's
  // header of 6 bytes each.
  unknown[12] = 'Q';
  Bytes nameless = cat({chunk(0xCF3B, cat({text("Vv"), Bytes(12, 0), chunk(0xEF04, {}), Bytes(8, 0)}))});
  KLProject* q = KLProjectNew();
  // The refused objects turn the result to 0 but do not end the reading: the good vertex after
  // them still arrives.
  EXPECT_EQ(readInto(chunk(0xBF11, cat({unknown, nameless, gb, chunk(0x4321, {7})})), q), 0);
  ASSERT_EQ(objects(q).size(), 1u);
  EXPECT_STREQ(objects(q)[0]->name, b->name);
  KLProjectFree(q);

  // Numbers far apart (only damage makes them) still resolve, by search.
  Bytes farA = ga, farB = gb;
  auto setNumber = [](Bytes& o, uint32_t n) {
    const size_t at = 6 + (o[8] | o[9] << 8) + 4;
    for (int k = 0; k < 4; ++k) o[at + k] = uint8_t(n >> (8 * k));
  };
  // A table indexed by number would need about 1.9 billion entries for these two objects. The list
  // in farA still names number 2, which farB carries.
  setNumber(farA, 0x70000000);
  setNumber(farB, 2);
  q = KLProjectNew();
  EXPECT_EQ(readInto(chunk(0xBF11, cat({farA, farB})), q), 1);
  ASSERT_EQ(objects(q).size(), 2u);
  EXPECT_EQ(list(objects(q)[0], kComponents), std::vector<KLGeo*>{objects(q)[1]});
  KLProjectFree(q);

  // A list chunk whose size runs past the file reads nothing.
  WithChunkFile(Bytes{0x3C, 0xCF, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0}, [](FILE* f) {
    // The header claims 65535 bytes while the file has 10. The one number that is there must not
    // come back as a partial list.
    EXPECT_EQ(KLGeoRefListRead(f), nullptr);
  });
}

TEST_F(GeoChunkTest, OlderObjectChunk)
{
  // Builds an object in the older layout: a 16-bit kind in place of the code chunk, and the name
  // as plain text with a closing zero, not as a chunk. Numbers count from 0 here, so a missing
  // parent is -1.
  auto object = [](uint16_t kind, uint32_t number, const char* name, int32_t parent,
                   std::initializer_list<Bytes> rest) {
    Bytes body;
    put16(body, kind);
    put32(body, KL_GEO_DISPLAY3);
    put32(body, number);
    put32(body, 0x77);
    put32(body, 0);
    body.insert(body.end(), name, name + std::strlen(name) + 1);
    put32(body, uint32_t(parent));
    for (const Bytes& r : rest) body.insert(body.end(), r.begin(), r.end());
    return chunk(0xBF13, body);
  };
  const Bytes transform = cat({curve(1, 2), curve(0, 0), curve(1, 1)});
  // For a contour the closed flag comes first, then the vertex numbers 0 and 1. A group's chunk
  // has no such flag, just the numbers.
  Bytes members;
  put32(members, 1);
  put32(members, 0);
  put32(members, 1);
  Bytes groupMembers;
  put32(groupMembers, 2);
  // The parent of v1 is number 3, the group that comes later in the file, so references can be
  // resolved only after all the objects are read.
  const Bytes bytes = chunk(
      0xBF11, cat({object(0, 0, "v0", -1, {transform, curve(4, 0), curve(0, 4)}),
                   object(0, 1, "v1", 3, {transform, curve(4, 0), curve(0, 4)}),
                   object(4, 2, "c", -1, {transform, chunk(0x0001, members)}),
                   object(6, 3, "g", -1, {transform, chunk(0x0002, groupMembers)}),
                   object(9, 4, "odd", -1, {transform})}));
  KLProject* q = KLProjectNew();
  EXPECT_EQ(readInto(bytes, q), 0) << "class 9 is refused";
  const auto read = objects(q);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(list(read[2], kVertices), (std::vector<KLGeo*>{read[0], read[1]}));
  EXPECT_EQ(KLDataGetInt(&read[2]->cls->form, read[2]->values, kClosed, 0), 1);
  EXPECT_EQ(list(read[3], kComponents), std::vector<KLGeo*>{read[2]});
  EXPECT_EQ(read[1]->parent, read[3]);
  EXPECT_EQ(read[0]->parent, nullptr);
  // The older number 0 becomes 1, in line with the newer numbering.
  EXPECT_EQ(read[0]->number, 1u);
  EXPECT_EQ(read[0]->display[2], 1);
  EXPECT_EQ(read[0]->word, 0x77u);
  EXPECT_STREQ(read[3]->name, "g");
  double v[3] = {};
  KLCurveEval(read[0]->position, 0, v);
  EXPECT_EQ(v[1], 2.0);
  KLProjectFree(q);
}

TEST_F(GeoChunkTest, CopiesReferToCopies)
{
  KLGeo* a = group(0, 0);
  KLGeo* b = vertex(1, 2);
  KLGeo* c = vertex(3, 4);
  KLGeo* contour = KLGeoContourNew(p, "Contour", 0);
  KLGeoContourAddVertex(contour, b);
  KLGeoContourAddVertex(contour, c);
  KLGeoGroupAdd(a, contour);
  KLGeoSetParent(a, contour, 0);
  contour->owner = a;

  KLProject* q = KLProjectNew();
  ASSERT_EQ(KLProjectCopyGeometry(q, p), 1);
  // Copies stand in the order of the source list: group, b, c, contour. The indexes below rely on
  // that.
  const auto copies = objects(q);
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(list(copies[3], kVertices), (std::vector<KLGeo*>{copies[1], copies[2]}));
  EXPECT_EQ(list(copies[0], kComponents), std::vector<KLGeo*>{copies[3]});
  EXPECT_EQ(copies[3]->parent, copies[0]);
  EXPECT_EQ(copies[3]->owner, copies[0]);
  EXPECT_EQ(copies[0]->parent, nullptr);
  EXPECT_EQ(copies[1]->project, q);
  // Different pointers with equal text: the copy must have a name of its own, or freeing one
  // project would leave the other with a dangling name.
  EXPECT_NE(copies[1]->name, b->name);
  EXPECT_STREQ(copies[1]->name, b->name);
  // Each key points back to its curve; in a copy that must be the copied curve, not the one in the
  // source.
  EXPECT_EQ(copies[1]->position->first->owner, copies[1]->position);
  EXPECT_EQ(world(copies[3], 0).x, world(contour, 0).x);

  // A single copy holds numbers until it is resolved.
  KLGeoNumberAll(p->geometry);
  KLGeo* lone = KLGeoCopy(contour);
  ASSERT_NE(lone, nullptr);
  // Until it is resolved, the parent pointer holds the number 1 of the group, not an address, so
  // it must not be followed.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(lone->parent), 1u);
  // The index is the object number, so slot 0 stays empty and the length is 5 for four objects.
  KLGeo* table[] = {nullptr, copies[0], copies[1], copies[2], copies[3]};
  KLGeoResolveByTable(lone, table, 5);
  EXPECT_EQ(lone->parent, copies[0]);
  EXPECT_EQ(list(lone, kVertices), (std::vector<KLGeo*>{copies[1], copies[2]}));
  // The single copy was not appended to a project, so no project frees it.
  KLGeoFree(lone);
  KLProjectFree(q);
}
