#import "VUZClassBrowser.h"
#import "VUZObjectViewer.h"
#import <objc/runtime.h>

@implementation VUZClassBrowser {
  UITableView *_table;
}

- (instancetype)initWithPrefix:(NSString *)prefix {
  if ((self = [super initWithNibName:nil bundle:nil])) {
    unsigned int count = 0;
    Class *classes = objc_copyClassList(&count);
    NSMutableArray<NSString *> *names = [NSMutableArray array];
    for (unsigned int i = 0; i < count; i++) {
      NSString *name = @(class_getName(classes[i]));
      if (prefix.length == 0 || [name hasPrefix:prefix]) [names addObject:name];
    }
    free(classes);
    _classNames = [names sortedArrayUsingSelector:@selector(caseInsensitiveCompare:)];
    self.title = prefix.length ? [NSString stringWithFormat:@"%@*", prefix] : @"All classes";
  }
  return self;
}

- (void)viewDidLoad {
  [super viewDidLoad];
  _table = [[UITableView alloc] initWithFrame:self.view.bounds style:UITableViewStylePlain];
  _table.autoresizingMask = UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight;
  _table.dataSource = self;
  _table.delegate = self;
  [self.view addSubview:_table];
}

- (NSInteger)tableView:(UITableView *)tableView numberOfRowsInSection:(NSInteger)section {
  return (NSInteger)self.classNames.count;
}

- (UITableViewCell *)tableView:(UITableView *)tableView cellForRowAtIndexPath:(NSIndexPath *)indexPath {
  UITableViewCell *cell = [tableView dequeueReusableCellWithIdentifier:@"class"];
  if (!cell) cell = [[UITableViewCell alloc] initWithStyle:UITableViewCellStyleDefault reuseIdentifier:@"class"];
  cell.textLabel.text = self.classNames[indexPath.row];
  cell.accessoryType = UITableViewCellAccessoryDisclosureIndicator;
  return cell;
}

- (void)tableView:(UITableView *)tableView didSelectRowAtIndexPath:(NSIndexPath *)indexPath {
  Class cls = NSClassFromString(self.classNames[indexPath.row]);
  if (!cls) return;
  [self.navigationController pushViewController:[[VUZObjectViewer alloc] initWithObject:cls] animated:YES];
}

@end
