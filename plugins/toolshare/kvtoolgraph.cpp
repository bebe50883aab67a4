/*
 * Forwards a tool window's requests to one graph factory and stops the exceptions those calls
 * throw. create comes first, since the other calls have no device or graph to work on until it
 * succeeds; resetDeviceInfoList then fills the list that updateFromDeviceInfo searches.
 * teardownPath leaves the factory usable for further calls, while dispose ends it.
 */
#include "kvtoolgraph.h"

#include "kvdeviceinfo.h"
#include "kvgraphfactory.h"

KVToolGraph::~KVToolGraph()
{
  delete names;
  names = nullptr;
}

void KVToolGraph::create()
{
  if (factory) return;
  try {
    factory = new KVGraphFactory;
  } catch (...) {
    factory = nullptr;
  }
}

void KVToolGraph::dispose()
{
  if (!factory) return;
  // The member is cleared before the delete, so code that runs during the destruction finds no
  // factory.
  KVGraphFactory* doomed = factory;
  factory = nullptr;
  try {
    delete doomed;
  } catch (...) {
  }
}

bool KVToolGraph::resetDeviceInfoList(long classMask, long subclassMask)
{
  if (!factory) return true;
  try {
    factory->refreshDeviceInfoList(int32_t(classMask), int32_t(subclassMask));
    delete names;
    // Cleared before the next call because that call may throw, and the destructor would then
    // delete the old map again. Pointers to the old map are invalid from here on.
    names = nullptr;
    names = factory->index2DisplayNameDict();
  } catch (...) {
    return false;
  }
  return true;
}

KVWDMCaptureDeviceInfoList* KVToolGraph::deviceInfoList() const { return factory ? factory->deviceList : nullptr; }

bool KVToolGraph::updateFromDeviceInfo(const QString& deviceName)
{
  deviceClass = 0;
  deviceSubclass = 0;
  if (!factory) return true;
  try {
    if (const KVWDMCaptureDeviceInfoList* list = factory->deviceList)
      for (const KVWDMCaptureDeviceInfo* record : *list)
        if (record && record->displayName == deviceName) {
          // The search goes on after a match, so with two devices of the same name the last one's
          // values stand.
          deviceClass = record->deviceClass;
          deviceSubclass = record->deviceSubclass;
        }
  } catch (...) {
    return false;
  }
  return true;
}

void KVToolGraph::teardownPath()
{
  if (!factory) return;
  setGraphState(0);
  try {
    factory->teardownPath();
  } catch (...) {
  }
  try {
    factory->teardownGraph();
  } catch (...) {
  }
}

void KVToolGraph::preview()
{
  if (!factory) return;
  try {
    factory->previewOn();
  } catch (...) {
  }
}

void KVToolGraph::noPreview()
{
  if (!factory) return;
  try {
    factory->previewOff();
  } catch (...) {
  }
}

void KVToolGraph::setGraphState(long state)
{
  if (!factory) return;
  try {
    factory->setGraphState(state);
  } catch (...) {
  }
}

void KVToolGraph::graphState(long& state)
{
  if (!factory) return;
  try {
    // Nothing tells the caller of a failure, so state should hold a sensible value beforehand.
    factory->graphState(&state);
  } catch (...) {
  }
}

void KVToolGraph::setCamState(long command, long argument)
{
  if (!factory) return;
  try {
    factory->setCamState(command, argument);
  } catch (...) {
  }
}
