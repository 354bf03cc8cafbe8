/*
 * Turns the XML of a task record into a Task and prints a Task as JSON. DecodeXml parses the text
 * and hands its root to ReadTask, which copies attributes and child elements into fields and calls
 * itself for nested tasks. IndentedJson goes the other way through TaskJson, which recurses in the
 * same manner and leaves out empty values. The two directions share no state beyond the Task
 * itself.
 */
#include "stratum/orbit/types/task.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "stratum/orbit/client.h"
#include "stratum/orbit/types/xml_util.h"

namespace orbit::types {
namespace {

using enactor::Status;
using ojson = nlohmann::ordered_json;
using namespace xml;  // NOLINT

// Link and Tasks are appended to, so t should start out fresh. The first number that does not
// parse ends the reading, and t then keeps the fields filled up to that point.
Status ReadTask(const pugi::xml_node& n, Task* t) {
  t->HREF = Attr(n, "href");
  t->Type = Attr(n, "type");
  t->ID = Attr(n, "id");
  t->OperationKey = Attr(n, "operationKey");
  t->Name = Attr(n, "name");
  t->Status = Attr(n, "status");
  t->Operation = Attr(n, "operation");
  t->OperationName = Attr(n, "operationName");
  t->ServiceNamespace = Attr(n, "serviceNamespace");
  t->StartTime = Attr(n, "startTime");
  t->EndTime = Attr(n, "endTime");
  t->ExpiryTime = Attr(n, "expiryTime");
  // Only "true" and "1" count as set; a missing attribute reads as false.
  t->CancelRequested = ParseBool(Attr(n, "cancelRequested"));
  for (auto c : n.children()) {
    // Text and comments between elements are children too and are skipped here. Names are then
    // compared without their prefix, so "x:Link" matches "Link".
    if (c.type() != pugi::node_element) continue;
    std::string_view name = LocalName(c.name());
    if (name == "Link") {
      t->Link.push_back(ReadReference(c));
    } else if (name == "Description") {
      t->Description = c.child_value();
    } else if (name == "Tasks") {
      for (auto inner : c.children()) {
        if (inner.type() != pugi::node_element || !Named(inner, "Task")) continue;
        Task sub;
        // A bad number in a nested task fails the whole decode, at whatever depth it sits.
        if (auto st = ReadTask(inner, &sub); !st.ok()) return st;
        t->Tasks.push_back(std::move(sub));
      }
    } else if (name == "Owner") {
      t->Owner = ReadReference(c);
    } else if (name == "User") {
      t->User = ReadReference(c);
    } else if (name == "Organization") {
      t->Organization = ReadReference(c);
    } else if (name == "Error") {
      types::Error e;
      e.Message = Attr(c, "message");
      e.MinorErrorCode = Attr(c, "minorErrorCode");
      e.VendorSpecificErrorCode = Attr(c, "vendorSpecificErrorCode");
      e.StackTrace = Attr(c, "stackTrace");
      // A missing code is no error: ParseInt accepts empty text and leaves the field as it was.
      if (auto st = ParseInt(Attr(c, "majorErrorCode"), &e.MajorErrorCode); !st.ok()) return st;
      t->Error = std::move(e);
    } else if (name == "Progress") {
      std::string text = c.child_value();
      // The text must be digits from end to end: "45" gives 45, while "45%" or " 45" is an error.
      if (auto st = ParseInt(text, &t->Progress); !st.ok()) return st;
    } else if (name == "Details") {
      t->Details = c.child_value();
    } else if (name == "Result") {
      TaskResult r;
      // Without a ResultContent child the Result is still set, with empty content, and TaskJson
      // prints it as an empty object.
      if (pugi::xml_node content = Child(c, "ResultContent")) {
        r.Content =
            ResultContent{content.child_value(), Attr(content, "xsi"), Attr(content, "ns11"), Attr(content, "type")};
      }
      t->Result = std::move(r);
    }
  }
  return enactor::OkStatus();
}

void PutText(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

ojson ReferenceJson(const Reference& r) {
  ojson j = ojson::object();
  PutText(j, "href", r.HREF);
  PutText(j, "id", r.ID);
  PutText(j, "type", r.Type);
  PutText(j, "name", r.Name);
  PutText(j, "rel", r.Rel);
  return j;
}

// An ordered_json prints keys in the order they were inserted, so the order of these statements is
// the order of the output.
ojson TaskJson(const Task& t) {
  ojson j = ojson::object();
  PutText(j, "HREF", t.HREF);
  PutText(j, "type", t.Type);
  PutText(j, "ID", t.ID);
  PutText(j, "operationKey", t.OperationKey);
  PutText(j, "name", t.Name);
  PutText(j, "status", t.Status);
  PutText(j, "operation", t.Operation);
  PutText(j, "operationName", t.OperationName);
  PutText(j, "serviceNamespace", t.ServiceNamespace);
  PutText(j, "startTime", t.StartTime);
  PutText(j, "endTime", t.EndTime);
  PutText(j, "expiryTime", t.ExpiryTime);
  if (t.CancelRequested) j["cancelRequested"] = true;
  if (!t.Link.empty()) {
    ojson links = ojson::array();
    for (const auto& l : t.Link) links.push_back(ReferenceJson(l));
    j["link"] = std::move(links);
  }
  PutText(j, "description", t.Description);
  if (!t.Tasks.empty()) {
    ojson tasks = ojson::array();
    for (const auto& sub : t.Tasks) tasks.push_back(TaskJson(sub));
    j["tasks"] = std::move(tasks);
  }
  if (t.Owner) j["owner"] = ReferenceJson(*t.Owner);
  if (t.Error) {
    ojson e = ojson::object();
    PutText(e, "message", t.Error->Message);
    // Written even when it is 0, unlike the progress below, which is left out at 0.
    e["majorErrorCode"] = t.Error->MajorErrorCode;
    PutText(e, "minorErrorCode", t.Error->MinorErrorCode);
    PutText(e, "vendorSpecificErrorCode", t.Error->VendorSpecificErrorCode);
    PutText(e, "stackTrace", t.Error->StackTrace);
    j["error"] = std::move(e);
  }
  if (t.User) j["user"] = ReferenceJson(*t.User);
  if (t.Organization) j["organization"] = ReferenceJson(*t.Organization);
  if (t.Progress != 0) j["progress"] = t.Progress;
  PutText(j, "details", t.Details);
  if (t.Result) {
    ojson content = ojson::object();
    PutText(content, "text", t.Result->Content.Text);
    PutText(content, "xsi", t.Result->Content.Xsi);
    PutText(content, "ns11", t.Result->Content.Ns11);
    PutText(content, "type", t.Result->Content.Type);
    // The inner braces form a key and value pair, which makes the outer list an object instead of
    // an array.
    j["result"] = ojson{{"resultContent", std::move(content)}};
  }
  return j;
}

}  // namespace

// The nodes belong to doc, so it has to outlive ReadTask; the fields are copied strings and stay
// valid afterwards.
Status Task::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto root = ParseXml(doc, body);
  if (!root) return root.error();
  return ReadTask(*root, this);
}

std::string Task::IndentedJson() const { return IndentJsonText(enactor::json::Encode(TaskJson(*this)), " ", " "); }

}  // namespace orbit::types
