-- wrk script: requests of every kind through the gateways in turn (each
-- gateway name and a bad one, the sample's pages with their directives,
-- queries with __CHARSET__, POST forms, conditional GETs answered 304, Not
-- Found, redirects), in a fixed order. (wrk would wait for the body of a
-- HEAD response.) Used by bench/runs/47-apache-module.sh for the module's
-- memory.
local codes = {"ASCII", "88591", "88592", "CP1250", "KEYBCS2", "CP852", "KOI8CS", "MAC", "UTF8", "whichcode", "xyz"}
local pages = {"/sample/index.html", "/sample/volby.html", "/sample/latin2.html", "/sample/nocode.html",
               "/sample/utf8.html", "/sample/abeceda.txt", "/sample/formular.html", "/sample/slovensky/",
               "/sample/obrazky/vlajka.gif", "/sample/chybi.html", "/czech-10k.html"}
local queries = {"", "?kod=__CHARSET__&x=1", "?q=%E8%9A"}
local form = {["Content-Type"] = "application/x-www-form-urlencoded"}
local unchanged = {["If-Modified-Since"] = "Fri, 01 Jan 2100 00:00:00 GMT"}
local requests = {}
for i, code in ipairs(codes) do
  for j, page in ipairs(pages) do
    local path = "/cgi-bin/to" .. code .. ".exe" .. page .. queries[(i + j) % #queries + 1]
    local kind = (i * #pages + j) % 3
    if kind == 0 then
      requests[#requests + 1] = wrk.format("GET", path)
    elseif kind == 1 then
      requests[#requests + 1] = wrk.format("POST", path, form, "jmeno=Ji%F8%ED&x=" .. string.rep("y", 200))
    else
      requests[#requests + 1] = wrk.format("GET", path, unchanged)
    end
  end
end

local next = 0
function request()
  next = next % #requests + 1
  return requests[next]
end
