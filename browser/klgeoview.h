#pragma once
// What the GUI adds to the geometry classes of the project model: a view per
// class (its icon, its screen bounds and, for contours, how it is drawn), the
// "Vector" class of a vertex's two tangent handles, a small preview picture
// of a timeline's geometry and the centring of an object's pivot.

#include "core/klgeo.h"

#include <QImage>

#include <cstdint>

class QPainter;
class QPixmap;

// Where a draw operation paints: the part of geometry space shown and the
// pixels it maps to. Geometry y grows upwards, so yScale is negative.
struct KLGeoDrawContext {
  QPainter* painter;
  double left, top, right, bottom;
  int32_t xOffset, yOffset;
  int32_t width, height;
  double xScale, yScale;
};

// Hangs on a class as its user record and lives as long as the process.
struct KLGeoClassView {
  // Paints the object; null for classes that are not drawn.
  void (*draw)(KLGeo* object, double t, KLGeoDrawContext* dc);
  // The object's box x0, y0, x1, y1 at t; 1.
  int (*bounds)(KLGeo* object, double t, double box[4]);
  // 16 x 16, shown beside the class's objects in the geometry tree.
  QImage icon;
  // The class's flag word (1 for the tangent handles); the core's class
  // record has no room for it, so the view carries it.
  uint32_t classFlags;
};

// The view of a class, or null for a class that has none.
KLGeoClassView* KLGeoViewOf(const KLGeoClass* cls);

// Start-up, after the core registered its classes: installs the views of
// Contour, Vertex and Group, gives the Vertex class its "VectorV" and
// "VectorW" fields and children hook, and registers the "Vector" class.
// Returns 1, or 0 when memory runs out. Calling it again changes nothing.
int geoOperationsInit();
// The "Vector" class; null before geoOperationsInit.
KLGeoClass* KLGeoVectorClass();

// The project's visible geometry at t drawn into a w x h picture. Takes the
// model lock; any thread may call it.
QImage KLGeoPreviewImage(KLProject* project, double t, int w, int h);
// The same as a pixmap, for the GUI thread.
QPixmap makeGeoPreviewPixmap(KLProject* project, double t, int w, int h);

// Moves the object's pivot to the centre of its box at t, keeping its
// children where they are. Takes the model lock.
void KLGeoCentrePivot(KLGeo* g, double t);
