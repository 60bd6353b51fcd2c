/*
 * Turns a CEL syntax tree back into readable text. `unparse` hands an empty string to `write`,
 * which walks the tree recursively and appends each node's text in order, asking `infix` for the
 * signs of binary operators. The text follows the tree, not the source's spacing or parentheses,
 * and the recursion goes as deep as the tree does.
 */
#include "velmo_core/cel/ast.hpp"

namespace velmo_core::cel {

namespace {

// Null for a name that isn't a binary operator, which sends `write` on to its other call forms.
const char* infix(std::string_view fn) {
  static constexpr std::pair<std::string_view, const char*> ops[] = {
      {"_==_", " == "}, {"_!=_", " != "}, {"_<_", " < "},   {"_<=_", " <= "}, {"_>_", " > "},
      {"_>=_", " >= "}, {"_+_", " + "},   {"_-_", " - "},   {"_*_", " * "},   {"_/_", " / "},
      {"_%_", " % "},   {"_&&_", " && "}, {"_||_", " || "}, {"@in", " in "}};
  for (auto& [name, text] : ops)
    if (name == fn) return text;
  return nullptr;
}

void write(std::string& out, const Node& n) {
  switch (n.kind) {
    case NodeKind::unspecified:
      out += "<?>";
      break;
    case NodeKind::literal:
      out += debug(n.value);
      break;
    case NodeKind::ident:
      out += n.name;
      break;
    case NodeKind::select:
      // A presence test is a select with a flag: `a.b` prints as "has(a.b)".
      if (n.test_only) out += "has(";
      write(out, n.operand());
      out += '.';
      out += n.name;
      if (n.test_only) out += ')';
      break;
    case NodeKind::call: {
      auto args = n.args();
      // Each binary operation gets its own parentheses, so no precedence rules are needed: a + b *
      // c prints as "(a + (b * c))".
      if (const char* op = infix(n.name); op && args.size() == 2 && !n.has_target) {
        out += '(';
        write(out, args[0]);
        out += op;
        write(out, args[1]);
        out += ')';
      } else if ((n.name == "!_" || n.name == "-_") && args.size() == 1 && !n.has_target) {
        // The operator is the name's first character, "!" or "-".
        out += n.name[0];
        write(out, args[0]);
      } else if (n.name == "_?_:_" && args.size() == 3) {
        out += '(';
        write(out, args[0]);
        out += " ? ";
        write(out, args[1]);
        out += " : ";
        write(out, args[2]);
        out += ')';
      } else if (n.name == "_[_]" && args.size() == 2) {
        write(out, args[0]);
        out += '[';
        write(out, args[1]);
        out += ']';
      } else {
        // Also takes operator names with an unexpected number of arguments, so they print as
        // "_+_(a)" instead of being lost.
        if (n.has_target) {
          write(out, *n.target());
          out += '.';
        }
        out += n.name;
        out += '(';
        for (std::size_t i = 0; i < args.size(); ++i) {
          if (i) out += ", ";
          write(out, args[i]);
        }
        out += ')';
      }
      break;
    }
    case NodeKind::list:
      out += '[';
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        if (i) out += ", ";
        write(out, n.kids[i]);
      }
      out += ']';
      break;
    case NodeKind::map:
      out += '{';
      for (std::size_t i = 0; i < n.entries(); ++i) {
        if (i) out += ", ";
        write(out, n.key(i));
        out += ": ";
        write(out, n.entry_value(i));
      }
      out += '}';
      break;
    case NodeKind::structure:
      out += n.name;
      out += '{';
      for (std::size_t i = 0; i < n.kids.size(); ++i) {
        if (i) out += ", ";
        // Field names and values are parallel lists: `fields` needs an entry for each of `kids`.
        out += n.fields[i];
        out += ": ";
        write(out, n.kids[i]);
      }
      out += '}';
      break;
    case NodeKind::comprehension:
      // Prints the loop's parts in a fixed order; the second variable appears only when set, so
      // there are seven parts or eight.
      out += "__comprehension__(";
      out += n.iter_var;
      if (!n.iter_var2.empty()) out += ", " + n.iter_var2;
      out += ", ";
      write(out, n.range());
      out += ", " + n.accu_var + ", ";
      write(out, n.init());
      out += ", ";
      write(out, n.cond());
      out += ", ";
      write(out, n.step());
      out += ", ";
      write(out, n.result());
      out += ')';
      break;
  }
}

}  // namespace

std::string unparse(const Node& n) {
  std::string out;
  write(out, n);
  return out;
}

}  // namespace velmo_core::cel
