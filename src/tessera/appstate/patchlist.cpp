// Reading the server's answer to an app state query into a patch list.
#include "tessera/appstate/processor.hpp"

namespace tessera::appstate {

namespace {

Result<std::vector<uint8_t>> downloadSnapshot(const Context& ctx, const DownloadExternalFunc& download,
                                              const std::string& encoded) {
  // The node's content is not the snapshot but a serialized reference to an external blob.
  // download turns the reference into the snapshot bytes, which go back still encoded for
  // ParsePatchList to parse.
  proto::ExternalBlobReference ref;
  if (!ref.ParseFromString(encoded)) {
    return Error::Wrap("failed to unmarshal snapshot", Error::New("invalid ExternalBlobReference record"));
  }
  // Calling an empty std::function throws std::bad_function_call, so a missing callback is turned
  // into an ordinary error first.
  if (!download) return Error::Wrap("failed to download external mutations", Error::New("no download function"));
  auto data = download(ctx, ref);
  if (!data) return Error::Wrap("failed to download external mutations", data.error());
  return data;
}

Result<proto::SyncdMutations> downloadMutations(const Context& ctx, const DownloadExternalFunc& download,
                                                const proto::ExternalBlobReference& ref) {
  if (!download) return Error::Wrap("failed to download external mutations", Error::New("no download function"));
  auto data = download(ctx, ref);
  if (!data) return Error::Wrap("failed to download external mutations", data.error());
  proto::SyncdMutations muts;
  if (!muts.ParseFromArray(data->data(), static_cast<int>(data->size()))) {
    return Error::Wrap("failed to unmarshal mutation list", Error::New("invalid SyncdMutations record"));
  }
  // The caller overwrites the patch's inline mutations with this result, so an empty download is
  // an error rather than a patch that silently changes nothing.
  if (muts.mutations_size() == 0) return Error::New("didn't get any mutations from download");
  return muts;
}

}  // namespace

Result<PatchList> ParsePatchList(const Context& ctx, const binary::Node& node, const DownloadExternalFunc& download) {
  const binary::Node& collection = node.GetChildByTag("sync", "collection");
  PatchList list;

  // With no snapshot child, or one whose content is not bytes, list.Snapshot stays unset and
  // decoding goes on with the patches.
  if (auto [snap, ok] = collection.GetOptionalChildByTag("snapshot"); ok) {
    if (const auto* raw = snap.Content.AsBytes()) {
      TRY_ASSIGN(auto data, downloadSnapshot(ctx, download, raw->ToString()));
      proto::SyncdSnapshot snapshot;
      // ParseFromArray takes an int length. The size is tested first, so a blob above INT32_MAX is
      // refused before the cast could make it negative.
      if (data.size() > static_cast<size_t>(INT32_MAX) ||
          !snapshot.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        return Error::Wrap("failed to unmarshal mutation list", Error::New("invalid SyncdSnapshot record"));
      }
      list.Snapshot = std::move(snapshot);
    }
  }

  int n = 0;
  for (const auto& child : collection.GetChildByTag("patches").GetChildren()) {
    const auto* raw = child.Tag == "patch" ? child.Content.AsBytes() : nullptr;
    if (!raw) continue;
    // n counts from 1 and skips children that are not patches with byte content, so "#2" in the
    // error is the second usable patch, not the second child.
    ++n;
    proto::SyncdPatch patch;
    if (!patch.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) {
      return Error::WrapF(Error::New("invalid SyncdPatch record"), "failed to unmarshal patch #{}", n);
    }
    if (patch.has_externalmutations()) {
      TRY_ASSIGN(auto muts, downloadMutations(ctx, download, patch.externalmutations()));
      *patch.mutable_mutations() = std::move(*muts.mutable_mutations());
    }
    list.Patches.push_back(std::move(patch));
  }

  auto ag = collection.AttrGetter();
  list.Name = ag.String("name");
  list.HasMorePatches = ag.OptionalBool("has_more_patches");
  // One check covers both reads: a missing name fails the list, as does a has_more_patches that is
  // present but no bool. A missing has_more_patches just reads as false.
  if (!ag.OK()) return ag.Error();
  return list;
}

}  // namespace tessera::appstate
