#pragma once
// The import graphs: a file opened once as a video graph ending in a "Video
// Output Renderer" and once as an audio graph ending in an "Audio Output
// Renderer". Each holder builds its graph (source, splitter, DV splitter,
// decoder, renderer) and owns it with every filter it added.
#include "outputrenderer.h"

#include <memory>
#include <string>

class CImportGraph {
public:
  virtual ~CImportGraph();

  std::string m_fileName;
  // The graph answers control, seeking and events itself.
  std::unique_ptr<fg::FilterGraph> m_pGraph;
  fg::FilterPtr m_pSource, m_pSplitter, m_pDvSplitter, m_pDecoder;
  std::shared_ptr<COutputRenderer> m_pRenderer;
  fg::MediaType m_connectedType;

protected:
  bool buildToSplitter(bool audio);
  void release();
};

class CVideoGraph : public CImportGraph {
public:
  // False when no graph ends in a renderer that takes the file's pictures;
  // nothing of a failed build is kept.
  bool Build(const std::string& fileName);
  double m_frameRate = 0;
  double m_streamLength = 0; // seconds
};

class CAudioGraph : public CImportGraph {
public:
  bool Build(const std::string& fileName);
  int64_t m_duration = 0; // 100 ns
};

// The class identifiers of the maker's filter files.
extern const fg::Guid CLSID_KVMpegSplitter;
extern const fg::Guid CLSID_KVDVDecoder;

// The FourCC subtypes of DV video.
bool IsDvSubtype(const fg::Guid& subtype);
