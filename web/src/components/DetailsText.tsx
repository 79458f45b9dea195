// The preformatted text of an error's details, whose long lines wrap at
// spaces. Engines also end a line after a hyphen, which splits a path such as
// /opt/film-grain/… where it then reads as a hyphenated word; here a hyphen
// stays on the line of the character after it, so a path stays whole and,
// like any line that cannot wrap, scrolls sideways where it is too wide.

// A run of hyphens with the character after it (a whole code point).
const HYPHENS_WITH_NEXT = /(-+[^\s-])/u;

export default function DetailsText({ text }: { text: string }) {
  return (
    <pre className="details-text">
      {text
        .split(HYPHENS_WITH_NEXT)
        .map((part, index) =>
          index % 2 === 1 ? (
            <span key={index} className="unbroken">
              {part}
            </span>
          ) : (
            part
          ),
        )}
    </pre>
  );
}
