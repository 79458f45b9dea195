// The preformatted text of an error's details, whose long lines wrap at
// spaces and, inside a path, after each "/". Engines also end a line after a
// hyphen, which splits a path such as /opt/film-grain/… where it then reads
// as a hyphenated word; here a hyphen stays on the line of the character
// after it. A line that still cannot wrap (one folder name wider than the
// box) scrolls sideways. What the user copies is the text as it was.

// A run of hyphens with the character after it (a whole code point).
const HYPHENS_WITH_NEXT = /(-+[^\s-])/u;
// The places just after a "/".
const AFTER_SLASH = /(?<=\/)/u;

export default function DetailsText({ text }: { text: string }) {
  const pieces = text.split(AFTER_SLASH);
  return (
    <pre className="details-text">
      {pieces.map((piece, p) => (
        <span key={p}>
          {piece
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
          {p < pieces.length - 1 && <wbr />}
        </span>
      ))}
    </pre>
  );
}
