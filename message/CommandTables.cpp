// The two command tables, row for row, and the lookups over them.
#include "message/CommandTables.h"

// Defined in this order in one file: ActionCategoryTable is complete before
// CommandActionTable is filled.
const CommandTable ActionCategoryTable = {
    {L"drawCommand", L"commonCommands"},
    {L"editCommand", L"commonCommands"},
    {L"annotation", L"commonCommands"},
    {L"LAYER", L"system"},
    {L"QSAVE", L"system"},
    {L"QUIT", L"system"},
    {L"OPEN", L"system"},
    {L"SAVEAS", L"system"},
    {L"(KX::STARTUP)", L"system"},
    {L"OPTIONS", L"system"},
    {L"CLOSE", L"system"},
};

// Maps each command name to its action, which is one of the first three keys of
// ActionCategoryTable ("drawCommand", "editCommand", "annotation"). The lookups below search this
// table before ActionCategoryTable, so a name that is in both is treated as the command listed
// here. For example, "LAYER" is also a "system" key of ActionCategoryTable, yet it gets the action
// "editCommand" and therefore the category "commonCommands", and it keeps its label. Moving a name
// in or out of this table changes all four lookups for it at once.
const CommandTable CommandActionTable = {
    // "drawCommand": 41 commands
    {L"GCCOINCIDENT", L"drawCommand"}, {L"GCCOLLINEAR", L"drawCommand"},
    {L"GCCONCENTRIC", L"drawCommand"}, {L"GCFIX", L"drawCommand"}, {L"GCPARALLEL", L"drawCommand"},
    {L"GCPERPENDICULAR", L"drawCommand"}, {L"GCHORIZONTAL", L"drawCommand"},
    {L"GCVERTICAL", L"drawCommand"}, {L"GCTANGEN", L"drawCommand"},
    {L"GCSYMMETRIC", L"drawCommand"}, {L"GCSMOOTH", L"drawCommand"}, {L"GCEQUAL", L"drawCommand"},
    {L"HATCH", L"drawCommand"}, {L"BHATCH", L"drawCommand"}, {L"-BHATCH", L"drawCommand"},
    {L"BOUNDARY", L"drawCommand"}, {L"SUPERHATCH", L"drawCommand"}, {L"SWEEP", L"drawCommand"},
    {L"SPLINE", L"drawCommand"}, {L"LINE", L"drawCommand"}, {L"CIRCLE", L"drawCommand"},
    {L"ARC", L"drawCommand"}, {L"PLINE", L"drawCommand"}, {L"REGION", L"drawCommand"},
    {L"XLINE", L"drawCommand"}, {L"KX_CTE", L"drawCommand"}, {L"3D", L"drawCommand"},
    {L"MLINE", L"drawCommand"}, {L"MESH", L"drawCommand"}, {L"BREAKLINE", L"drawCommand"},
    {L"SHAPE", L"drawCommand"}, {L"MEASURE", L"drawCommand"}, {L"PFACE", L"drawCommand"},
    {L"POLYGON", L"drawCommand"}, {L"GRADIENT", L"drawCommand"}, {L"RECTANG", L"drawCommand"},
    {L"WIPEOUT", L"drawCommand"}, {L"SKETCH", L"drawCommand"}, {L"AI_BOX", L"drawCommand"},
    {L"PLANESURF", L"drawCommand"}, {L"TCIRCLE", L"drawCommand"},
    // "editCommand": 259 commands
    {L"DWGUNITS", L"editCommand"}, {L"GRAPHICSCONFIG", L"editCommand"}, {L"TRIM", L"editCommand"},
    {L"ZOOM", L"editCommand"}, {L"REDRAW", L"editCommand"}, {L"BLOCK", L"editCommand"},
    {L"-BLOCK", L"editCommand"}, {L"COPY", L"editCommand"}, {L"PASTECLIP", L"editCommand"},
    {L"COPYCLIP", L"editCommand"}, {L"SAVE", L"editCommand"}, {L"IMAGEATTACH", L"editCommand"},
    {L"MOVE", L"editCommand"}, {L"EXTEND", L"editCommand"}, {L"EXPLODE", L"editCommand"},
    {L"SELECT", L"editCommand"}, {L"SCALE", L"editCommand"}, {L"STRETCH", L"editCommand"},
    {L"ATTACH", L"editCommand"}, {L"MIRROR", L"editCommand"}, {L"OVERKILL", L"editCommand"},
    {L"FILLET", L"editCommand"}, {L"ARRAY", L"editCommand"}, {L"-ARRAY", L"editCommand"},
    {L"BP", L"editCommand"}, {L"COPYBASE", L"editCommand"}, {L"MATCHPROP", L"editCommand"},
    {L"UNDO", L"editCommand"}, {L"PAN", L"editCommand"}, {L"INSERT", L"editCommand"},
    {L"-INSERT", L"editCommand"}, {L"SNAP", L"editCommand"}, {L"OFFSET", L"editCommand"},
    {L"PASTESPEC", L"editCommand"}, {L"UCS", L"editCommand"}, {L"EXTRIM", L"editCommand"},
    {L"VIEW", L"editCommand"}, {L"IMPORT", L"editCommand"}, {L"LAYOUT", L"editCommand"},
    {L"DRAWORDER", L"editCommand"}, {L"QSELECT", L"editCommand"}, {L"BREAK", L"editCommand"},
    {L"EXPORT", L"editCommand"}, {L"SOLIDEDIT", L"editCommand"}, {L"JOIN", L"editCommand"},
    {L"REFEDIT", L"editCommand"}, {L"REGEN", L"editCommand"}, {L"BATTMAN", L"editCommand"},
    {L"EATTEDIT", L"editCommand"}, {L"ETRANSMIT", L"editCommand"}, {L"ROTATE", L"editCommand"},
    {L"DWGCONVERT", L"editCommand"}, {L"BPARAMETER", L"editCommand"}, {L"FLATTEN", L"editCommand"},
    {L"LOCKUP", L"editCommand"}, {L"FLATSHOT", L"editCommand"}, {L"CLIP", L"editCommand"},
    {L"TOOLPALETTES", L"editCommand"}, {L"PLOT", L"editCommand"}, {L"CUI", L"editCommand"},
    {L"QNEW", L"editCommand"}, {L"PDFIMPORT", L"editCommand"}, {L"3DARRAY", L"editCommand"},
    {L"SHEETSET", L"editCommand"}, {L"LINETYPE", L"editCommand"}, {L"VPORTS", L"editCommand"},
    {L"FIND", L"editCommand"}, {L"OSNAP", L"editCommand"}, {L"DATAEXTRACTION", L"editCommand"},
    {L"WBLOCK", L"editCommand"}, {L"HELP", L"editCommand"}, {L"ALIASEDIT", L"editCommand"},
    {L"PROPERTIES", L"editCommand"}, {L"TOOLBAR", L"editCommand"}, {L"ADCENTER", L"editCommand"},
    {L"XCLIP", L"editCommand"}, {L"LAYER", L"editCommand"}, {L"EXPORTLAYOUT", L"editCommand"},
    {L"BEDIT", L"editCommand"}, {L"SPELL", L"editCommand"}, {L"DSETTINGS", L"editCommand"},
    {L"PAGESETUP", L"editCommand"}, {L"WMFOUT", L"editCommand"}, {L"SCRIPT", L"editCommand"},
    {L"RECOVER", L"editCommand"}, {L"VISUALSTYLES", L"editCommand"}, {L"HATCHEDIT", L"editCommand"},
    {L"DWFATTACH", L"editCommand"}, {L"CHAMFER", L"editCommand"}, {L"GROUP", L"editCommand"},
    {L"PURGE", L"editCommand"}, {L"CUILOAD", L"editCommand"}, {L"MENULOAD", L"editCommand"},
    {L"LIST", L"editCommand"}, {L"QUICKCALC", L"editCommand"}, {L"PDFATTACH", L"editCommand"},
    {L"UNITS", L"editCommand"}, {L"POINTCLOUDATTACH", L"editCommand"},
    {L"AUTOLAYER", L"editCommand"}, {L"SECTIONPLANE", L"editCommand"},
    {L"LAYERSTATE", L"editCommand"}, {L"IMAGE", L"editCommand"}, {L"MEASUREGEOM", L"editCommand"},
    {L"EXPORTPDF", L"editCommand"}, {L"VLISP", L"editCommand"}, {L"PEDIT", L"editCommand"},
    {L"DVIEW", L"editCommand"}, {L"DATALINKUPDATE", L"editCommand"}, {L"MOCORO", L"editCommand"},
    {L"FRAMEAR", L"editCommand"}, {L"EXTERNALREFERENCES", L"editCommand"},
    {L"APPLOAD", L"editCommand"}, {L"MVIEW", L"editCommand"}, {L"COLOR", L"editCommand"},
    {L"FILTER", L"editCommand"}, {L"WORKSPACE", L"editCommand"}, {L"BLOCKBREAK", L"editCommand"},
    {L"MVSETUP", L"editCommand"}, {L"SUBTRACT", L"editCommand"}, {L"MASSPROP", L"editCommand"},
    {L"3DORBIT", L"editCommand"}, {L"UNGROUP", L"editCommand"}, {L"BAUTHORPALETTE", L"editCommand"},
    {L"SPTPL", L"editCommand"}, {L"ERASE", L"editCommand"}, {L"MENU", L"editCommand"},
    {L"SYSWINDOWS", L"editCommand"}, {L"RIBBON", L"editCommand"}, {L"DGNIMPORT", L"editCommand"},
    {L"FREESCALE", L"editCommand"}, {L"CONVTOMESH", L"editCommand"}, {L"RAPIDDIST", L"editCommand"},
    {L"INSERTOBJ", L"editCommand"}, {L"POINTLIGHT", L"editCommand"}, {L"SLICE", L"editCommand"},
    {L"DWGPROPS", L"editCommand"}, {L"BSAVEAS", L"editCommand"}, {L"NCOPY", L"editCommand"},
    {L"HIDE", L"editCommand"}, {L"PREVIEW", L"editCommand"}, {L"SECTION", L"editCommand"},
    {L"PLOTSTYLE", L"editCommand"}, {L"LAYFRZ", L"editCommand"}, {L"OLELINKS", L"editCommand"},
    {L"SPOTLIGHT", L"editCommand"}, {L"CUSTACC", L"editCommand"}, {L"UPDATE", L"editCommand"},
    {L"U", L"editCommand"}, {L"WMFIN", L"editCommand"}, {L"XATTACH", L"editCommand"},
    {L"ARRAYCLASSIC", L"editCommand"}, {L"FILLETEDGE", L"editCommand"},
    {L"ARRAYPATH", L"editCommand"}, {L"INTERSECT", L"editCommand"}, {L"VSCURRENT", L"editCommand"},
    {L"ARRAYRECT", L"editCommand"}, {L"LIGHTLIST", L"editCommand"}, {L"VPMAX", L"editCommand"},
    {L"IMAGECLIP", L"editCommand"}, {L"CVSHOW", L"editCommand"}, {L"NEWSHEETSET", L"editCommand"},
    {L"BACTION", L"editCommand"}, {L"AREASUM", L"editCommand"}, {L"LAYOFF", L"editCommand"},
    {L"COPYM", L"editCommand"}, {L"LAYMRG", L"editCommand"}, {L"PASTEBLOCK", L"editCommand"},
    {L"BTRIM", L"editCommand"}, {L"SHADEMODE", L"editCommand"}, {L"PLOTSTAMP", L"editCommand"},
    {L"QUICKPROPERTIES", L"editCommand"}, {L"LAYERP", L"editCommand"}, {L"ACISIN", L"editCommand"},
    {L"BACTIONSET", L"editCommand"}, {L"VBAIDE", L"editCommand"}, {L"DXFOUT", L"editCommand"},
    {L"MSLIDE", L"editCommand"}, {L"WSSAVE", L"editCommand"}, {L"REFSET", L"editCommand"},
    {L"SECTIONPLANETOBLOCK", L"editCommand"}, {L"DGNATTACH", L"editCommand"},
    {L"ARRAYEDIT", L"editCommand"}, {L"VAULTORA", L"editCommand"},
    {L"LAYOUTWIZARD", L"editCommand"}, {L"LAYWALK", L"editCommand"}, {L"NEW", L"editCommand"},
    {L"ALIGNTOOL", L"editCommand"}, {L"LENGTHEN", L"editCommand"}, {L"CHANGE", L"editCommand"},
    {L"SURFOFFSET", L"editCommand"}, {L"BATPURGE", L"editCommand"}, {L"M2LVPORT", L"editCommand"},
    {L"QUICKCUI", L"editCommand"}, {L"VPLAYER", L"editCommand"}, {L"XDATA", L"editCommand"},
    {L"KLL01", L"editCommand"}, {L"SELECTSIMILAR", L"editCommand"}, {L"BEXTEND", L"editCommand"},
    {L"SETBYLAYER", L"editCommand"}, {L"WEBLIGHT", L"editCommand"}, {L"BGZH", L"editCommand"},
    {L"CHSPACE", L"editCommand"}, {L"CONVTOSOLID", L"editCommand"},
    {L"DISTANTLIGHT", L"editCommand"}, {L"MSPACE", L"editCommand"}, {L"ALIGN", L"editCommand"},
    {L"BGZL", L"editCommand"}, {L"LMAN", L"editCommand"}, {L"PDFADJUST", L"editCommand"},
    {L"ADCNAVIGATE", L"editCommand"}, {L"ARX", L"editCommand"}, {L"SOLDRAW", L"editCommand"},
    {L"HATCHTOBACK", L"editCommand"}, {L"OLEOPEN", L"editCommand"}, {L"ORTHO", L"editCommand"},
    {L"BROWSER", L"editCommand"}, {L"COEXPORT", L"editCommand"}, {L"PSETUP", L"editCommand"},
    {L"RESETBLOCK", L"editCommand"}, {L"ISOPLANE", L"editCommand"}, {L"REGENAUTO", L"editCommand"},
    {L"RIBBONCLOSE", L"editCommand"}, {L"VPMIN", L"editCommand"}, {L"IMAGEFRAME", L"editCommand"},
    {L"ZDPT", L"editCommand"}, {L"LIGHT", L"editCommand"}, {L"HYPERLINK", L"editCommand"},
    {L"CHAMFEREDGE", L"editCommand"}, {L"ABOUT", L"editCommand"}, {L"DWFIMPORT", L"editCommand"},
    {L"VPOINT", L"editCommand"}, {L"RENAME", L"editCommand"}, {L"UCSMAN", L"editCommand"},
    {L"MINSERT", L"editCommand"}, {L"DATALINK", L"editCommand"}, {L"MOVEBAK", L"editCommand"},
    {L"UNION", L"editCommand"}, {L"BLOCKTOXREF", L"editCommand"},
    {L"CAOT_AUTOXLSTABLE_CREATE", L"editCommand"}, {L"PDFTODXF", L"editCommand"},
    {L"CDORDER", L"editCommand"}, {L"LWEIGHT", L"editCommand"}, {L"SYSVDLG", L"editCommand"},
    {L"XBIND", L"editCommand"}, {L"GROUPEDIT", L"editCommand"}, {L"MKLTYPE", L"editCommand"},
    {L"JPGOUT", L"editCommand"}, {L"3DSIN", L"editCommand"}, {L"IMPORTHPGL", L"editCommand"},
    {L"MULTIPLE", L"editCommand"}, {L"LAYOUTBYPATH", L"editCommand"}, {L"LIMITS", L"editCommand"},
    {L"POINTCLOUDMANAGER", L"editCommand"}, {L"DDVPOINT", L"editCommand"},
    {L"DRAWINGRECOVERY", L"editCommand"}, {L"IMPRINT", L"editCommand"},
    {L"REFCLOSE", L"editCommand"}, {L"DDPTYPE", L"editCommand"},
    {L"POINTCLOUDSTYLIZE", L"editCommand"},
    // "annotation": 57 commands
    {L"DIM", L"annotation"}, {L"TABLE", L"annotation"}, {L"MTEXT", L"annotation"},
    {L"MLEADER", L"annotation"}, {L"TEXT", L"annotation"}, {L"FIELD", L"annotation"},
    {L"DIMENSION", L"annotation"}, {L"DIMLINEAR", L"annotation"}, {L"MTEDIT", L"annotation"},
    {L"STYLE", L"annotation"}, {L"DIMSTYLE", L"annotation"}, {L"MLEADERSTYLE", L"annotation"},
    {L"ATTDEF", L"annotation"}, {L"ATTEXT", L"annotation"}, {L"ATTINC", L"annotation"},
    {L"LEADER", L"annotation"}, {L"TXT2MTXT", L"annotation"}, {L"QLEADER", L"annotation"},
    {L"EATTEXT", L"annotation"}, {L"CHANGETEXT", L"annotation"}, {L"TEXTMATCH", L"annotation"},
    {L"TABLESTYLE", L"annotation"}, {L"ATTSYNC", L"annotation"}, {L"ATTEDIT", L"annotation"},
    {L"DIMBREAK", L"annotation"}, {L"RTEXT", L"annotation"}, {L"DIMDIAMETER", L"annotation"},
    {L"ARCTEXT", L"annotation"}, {L"TCOUNT", L"annotation"}, {L"DIMOVERRIDE", L"annotation"},
    {L"DIMCORD", L"annotation"}, {L"UPDATEFIELD", L"annotation"}, {L"DIMANGULAR", L"annotation"},
    {L"DIMCONTINUE", L"annotation"}, {L"TEXTEDIT", L"annotation"}, {L"BARCODE", L"annotation"},
    {L"DIMSPACE", L"annotation"}, {L"TEXTMASK", L"annotation"}, {L"DIMBASELINE", L"annotation"},
    {L"ATTIN", L"annotation"}, {L"TCASE", L"annotation"}, {L"AIDIMSTYLE", L"annotation"},
    {L"QDIM", L"annotation"}, {L"JUSTIFYTEXT", L"annotation"}, {L"DIMTEDIT", L"annotation"},
    {L"DDATTE", L"annotation"}, {L"KX_DZTEXT", L"annotation"}, {L"TOLERANCE", L"annotation"},
    {L"TABLEDIT", L"annotation"}, {L"MMTEXT", L"annotation"}, {L"DIMREASSOCIATE", L"annotation"},
    {L"MLEADERCOLLECT", L"annotation"}, {L"FORMTXT", L"annotation"}, {L"DIMARC", L"annotation"},
    {L"DIMIM", L"annotation"}, {L"TABLEEXPORT", L"annotation"},
    {L"QUALITYIMPROVEMENTPLAN", L"annotation"},
};

// Answers the action in three steps. A name found in CommandActionTable gets its mapped action
// ("LINE" gives "drawCommand"). Otherwise, a name that is itself a key of ActionCategoryTable
// answers itself: "QSAVE" gives "QSAVE" and "drawCommand" gives "drawCommand". Every other name
// gives an empty WideText. This lets GetCommandCategory look up one value in ActionCategoryTable,
// whether the input was an ordinary command, a system command or an action name.
WideText GetCommandAction(const WideText& strName) {
  auto it = CommandActionTable.find(strName);
  if (it != CommandActionTable.end()) return it->second;
  if (ActionCategoryTable.count(strName)) return strName;
  return WideText();
}

// Resolves the name to its action through GetCommandAction, then looks that action up in
// ActionCategoryTable. Traced: "LINE" becomes "drawCommand" and then "commonCommands"; "QSAVE"
// stays "QSAVE" and then "system"; "annotation" stays itself and then "commonCommands". A name
// that is in neither table gives an empty action, falls back to the name itself, misses in
// ActionCategoryTable and so yields an empty category.
WideText GetCommandCategory(const WideText& strName) {
  WideText strAction = GetCommandAction(strName);
  if (strAction.empty()) strAction = strName;
  auto it = ActionCategoryTable.find(strAction);
  return it != ActionCategoryTable.end() ? it->second : WideText();
}

// Answers an empty label only for names that are keys of ActionCategoryTable but not of
// CommandActionTable: the three action names and the system commands other than "LAYER". Every
// other name comes back unchanged, including names found in no table. So "QSAVE" gives empty,
// "LAYER" gives "LAYER", "MOVE" gives "MOVE" and an unlisted "FOO" gives "FOO". Callers that need
// to tell unknown names apart must also ask IsKnownCommand.
WideText GetCommandLabel(const WideText& strName) {
  if (!CommandActionTable.count(strName) && ActionCategoryTable.count(strName)) return WideText();
  return strName;
}

// A name is known when it is a key of either table. This means the action names "drawCommand",
// "editCommand" and "annotation", and system commands such as "QUIT", all count as known, in the
// same way as every entry of CommandActionTable. It agrees with GetCommandCategory: a name is
// known exactly when that lookup answers a non-empty category.
bool IsKnownCommand(const WideText& strName) {
  return CommandActionTable.count(strName) != 0 || ActionCategoryTable.count(strName) != 0;
}

// Converts the bytes with WideText::FromLocal8Bit, passing the string's data and size so that the
// conversion uses the explicit length rather than a terminator. It then applies the same two-table
// test as the wide overload. The answer therefore depends on the converted text matching a table
// key exactly, as the wide overload's lookup compares it.
bool IsKnownCommand(const std::string& strNameUtf8) {
  return IsKnownCommand(WideText::FromLocal8Bit(strNameUtf8.data(), strNameUtf8.size()));
}
