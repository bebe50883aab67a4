#pragma once
// Geometry objects: vertices, contours and groups owned by a project, each
// with a class, a unique name, animated transform curves held in its values,
// a transform parent and list memberships (references inside the values of
// the owning object). Titles turned into outlines, masks and the shapes that
// geometry effects draw are all such objects.
//
// Unless an operation says it takes the model lock, its caller holds it.

#include "kldatablock.h"
#include "kldataform.h"
#include "sdk/klsdk.h"

#include <cstddef>
#include <cstdint>

struct KLGeo;
struct KLProject;
struct KLClip;

// Evaluation cache time that matches no time.
constexpr double KL_GEO_NO_TIME = 1.5e308;
// Empty box bound and the distance of something that has no outline.
constexpr double KL_GEO_FAR = 1.5e308;

enum : uint32_t {
  KL_GEO_DISPLAY1 = 0x1,        // saved form of the display flags
  KL_GEO_DISPLAY2 = 0x2,
  KL_GEO_DISPLAY3 = 0x10,
  KL_GEO_UNUSED = 0x100,        // no other object's values refer to it
  KL_GEO_DELETING = 0x1000,
  KL_GEO_KEEP_ROT2 = 0x80000,   // third rotation component not inherited
  KL_GEO_KEEP_ROT1 = 0x100000,  // second rotation component not inherited
  KL_GEO_KEEP_ANGLE = 0x200000, // angle not inherited
  KL_GEO_KEEP_SX = 0x400000,    // x scale not inherited
  KL_GEO_KEEP_SY = 0x800000,
  KL_GEO_KEEP_SZ = 0x1000000,
};

// Called for each member reference of an object; anything but 1 stops the walk.
typedef int (*KLGeoMemberFunc)(KLGeo* object, void** member, void* user);

struct KLGeoClass {
  char* name;     // "Group", "Vertex", "Contour"
  char* code;     // identifies the class in files: "G", "Vv", "C"
  KLDataForm form;
  KLGeoClass* next;
  KLGeoClass* prev;
  // Operations, each optional.
  int (*init)(KLGeo* object);
  int (*forEachMember)(KLGeo* object, KLGeoMemberFunc function, void* user);
  void (*onDelete)(KLGeo* object);
  void (*onReferencesChanged)(KLGeo* object);
  double (*pointQuery)(KLGeo* object, double t, double x, double y);
  int (*bounds)(KLGeo* object, double t, double box[4]);
  // Hands the outline to `function` as cubic segments (points and handles,
  // three doubles each); 1 when all of it was delivered.
  int (*GeoGetCurves)(KLGeo* object, double t, int closedOnly, KLGeoCurveFunc function,
                      void* user);
  void* user;     // given at registration
};

struct KLGeo {
  KLGeoClass* cls;
  uint32_t flags;        // KL_GEO_*
  KLDataBlock* values;   // laid out by cls->form; owned
  char* name;            // unique within the project; owned
  KLGeo* parent;         // transform parent
  KLGeo* next;           // the project's list, in creation or load order
  KLGeo* prev;
  KLGeo* owner;          // deleted with it; reports no keys of its own
  uint32_t number;       // in files and while copying
  uint32_t word;         // saved and copied, meaning left to the geometry editor
  KLProject* project;
  KLCurve* position;     // point into the values
  KLCurve* rotation;
  KLCurve* scale;
  uint8_t display[3];    // saved; the third marks an object selected in the geometry tree
  uint8_t retimeMark;
  // Evaluation cache at cacheTime.
  double cacheTime;
  double x, y, z;        // world position
  double sx, sy, sz;     // world scale
  double angle;          // world angle, radians
  double rot1, rot2;     // the two further rotation components
  double matrix[4];      // cos a, sin a, -sin a, cos a
  KLClip* clip;          // the clip whose retiming moves this object's keys
};

// Classes.
KLGeoClass* KLGeoClassNew(const char* name, void* user);
KLGeoClass* KLGeoClassFirst();
int KLGeoClassesInit();
KLGeoClass* KLGeoVertexClass();
KLGeoClass* KLGeoContourClass();
KLGeoClass* KLGeoGroupClass();

// Objects.
KLGeo* KLGeoNew(KLGeoClass* cls, const char* name, KLProject* project);
void KLGeoAppend(KLGeo* object, KLProject* project);
void KLGeoUnlink(KLGeo* object);
void KLGeoFree(KLGeo* object);
KLGeo* KLGeoFindByName(const KLProject* project, const char* name);
KLGeo* KLGeoFindByNumber(KLGeo* first, uint32_t number);
// Writes into buffer (size bytes) the first name base001, base002 ... that no
// object of the project has; 0 with "base_20000" when none below 20000 is free.
int KLGeoUniqueName(const char* base, char* buffer, size_t size, KLProject* project,
                    int32_t first);
// The node of the list in element `element` of field `field` that holds the
// object, appended when none does; null when memory runs out.
KLGeoListNode* KLGeoListAdd(const KLDataForm* form, KLDataBlock* block, int field, int element,
                            KLGeo* object);
int KLGeoCollectChildren(const KLGeo* object, KLGeo** array, int capacity);

// Transforms.
void KLGeoEvalAll(KLProject* project, double t);
void KLGeoEval(KLGeo* object, double t, double* x, double* y, double* z);
int KLGeoWorldTransform(KLGeo* object, double t, double* x, double* y, double* z);
int KLGeoParentSpace(KLGeo* object, double t, double x, double y);
int KLGeoSetParent(KLGeo* parent, KLGeo* child, double t);
void KLGeoDetachAt(KLGeo* object, double t);
int KLGeoHasKeyAt(const KLGeo* object, double t);
int KLGeoBoundsAt(KLGeo* object, double t, double box[4]);

// Maintenance.
void KLGeoDeleteRight(KLGeo* object, int recursive);
void KLGeoMarkUnused(KLProject* project);
void KLGeoClearMarks(KLProject* project);
int KLGeoRetime(KLGeo* object, double a, double b, double c, double d);
void KLGeoRetimeForClip(KLClip* clip, double a, double b, double c, double d);

// Built-in classes.
KLGeo* KLGeoGroupNew(KLProject* project, const char* base, double t);
KLGeo* KLGeoContourNew(KLProject* project, const char* base, double t);
KLGeo* KLGeoVertexNew(KLProject* project, const char* base, double t, const double position[3]);
int KLGeoGroupAdd(KLGeo* group, KLGeo* object);
int KLGeoContourAddVertex(KLGeo* contour, KLGeo* vertex);
int KLGeoContourClose(KLGeo* contour);
void KLGeoVertexVectors(KLGeo* vertex, double t, double V[3], double W[3]);
void KLGeoVertexSetVectors(KLGeo* vertex, double t, const double V[3], const double W[3]);

// Class operations of the built-in classes.
int KLGeoVertexClassInit();
int KLGeoContourClassInit();
int KLGeoGroupClassInit();
int KLGeoVertexInit(KLGeo* object);
int KLGeoContourInit(KLGeo* object);
int KLGeoGroupInit(KLGeo* object);
int KLGeoGroupMembers(KLGeo* object, KLGeoMemberFunc function, void* user);
int KLGeoContourMembers(KLGeo* object, KLGeoMemberFunc function, void* user);
double KLGeoVertexPointQuery(KLGeo* object, double t, double x, double y);
double KLGeoGroupPointQuery(KLGeo* object, double t, double x, double y);
double KLGeoContourPointQuery(KLGeo* object, double t, double x, double y);
int KLGeoGroupBounds(KLGeo* object, double t, double box[4]);
int KLGeoContourBounds(KLGeo* object, double t, double box[4]);
int KLGeoGroupOutline(KLGeo* object, double t, int closedOnly, KLGeoCurveFunc function,
                      void* user);
int KLGeoContourOutline(KLGeo* object, double t, int closedOnly, KLGeoCurveFunc function,
                        void* user);
