// The processes below one process, read from /proc, for the benchmarks that
// measure the application's WebKit helper processes.
import fs from "node:fs";

// The processes below `pid` (children, grandchildren...) as { pid, ppid, name }.
export function descendants(pid) {
  const procs = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      procs.push({ pid: Number(entry), ppid, name });
    } catch {
      // gone meanwhile
    }
  }
  const found = [];
  const walk = (p) => {
    for (const proc of procs) {
      if (proc.ppid === p) {
        found.push(proc);
        walk(proc.pid);
      }
    }
  };
  walk(pid);
  return found;
}
